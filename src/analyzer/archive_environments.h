#pragma once
// Python environments inside archives (ZIP, TAR): recognised from the entry
// names by the rules used for directories on disk, so that only the files
// their analysis reads are written out; each becomes one nested result.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/python_env.h"
#include "analyzer/result.h"
#include "platform/error.h"

namespace tessary::analyzer {

// One environment: its cleaned path relative to the archive's top ("" for
// the top itself) and how it was recognised.
struct ArchiveEnvironment {
  std::string root;
  PythonEnvironmentKind kind = PythonEnvironmentKind::SitePackages;
};

// Collects the names of an archive's file entries and tells which
// environments they hold.
class ArchiveEnvironmentScan {
public:
  // Records one file entry by its stored name.
  void add(const std::string& name);
  // The environments, in walk order, found as the directory walk finds them
  // on disk: the top, else its subdirectories a few levels deep, never
  // looking inside an environment already found.
  std::vector<ArchiveEnvironment> environments() const;

private:
  bool isVirtualEnv(const std::string& dir) const;
  bool isSitePackages(const std::string& dir) const;
  void walk(const std::string& dir, int depth, std::vector<ArchiveEnvironment>& out) const;

  std::set<std::string> markerFiles_;                       // recognising files (pyvenv.cfg, activate scripts)
  std::map<std::string, std::set<std::string>> children_;  // directory -> names of its subdirectories
};

// The entry's name as a path relative to the archive's top: "." and empty
// elements dropped, ".." resolved without ever leaving the top.
std::string cleanEntryName(const std::string& name);

// Whether the environment analysis may read the file (a cleaned name): the
// recognising files, environment SBOMs and what lies in ".dist-info" directories.
bool isReadByEnvironmentAnalysis(const std::string& cleanName);

// Whether the cleaned name lies in one of the environments.
bool isInEnvironment(const std::string& cleanName, const std::vector<ArchiveEnvironment>& environments);

// Where environment files are written below a fresh temporary directory: the
// SBOM search of a site-packages directory climbs up to three parents, which
// must stay inside this analysis' own directory.
std::string environmentTop(const std::string& tempDir);

// Analyses each environment written below `top` and appends its nested
// result; one that fails is left out with a warning.
Status analyzeArchiveEnvironments(Analyzer& analyzer, const Ctx& ctx, const std::string& top,
                                  const std::vector<ArchiveEnvironment>& environments, Result& result);

}  // namespace tessary::analyzer
