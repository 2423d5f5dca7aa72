// The recognisers of python/environment.h restated over entry names: an
// archive's directories exist only as prefixes of its file names.

#include "analyzer/archive_environments.h"

#include "platform/paths.h"
#include "platform/strings.h"
#include "platform/terminal.h"

namespace tessary::analyzer {
namespace {

// The directory walk looks at subdirectories of up to this depth.
constexpr int kMaxEnvironmentDepth = 4;

// An empty `dir` stands for the archive root, so names below it get no leading slash and match the
// keys that `add` stores.
std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

const char* const kEnvironmentSBOMNames[] = {"sbom.json", "bom.json", ".sbom.json"};

}  // namespace

// The name is made absolute before cleaning and loses that slash afterwards; one that cleans to
// "/" gives an empty string, which `add` skips.
std::string cleanEntryName(const std::string& name) {
  std::string clean = CleanPath("/" + name);
  return clean == "/" ? std::string{} : clean.substr(1);
}

// For "venv/lib/a.py" this records "venv" under "" and "lib" under "venv". The last component is
// never recorded as a child, so `children_` holds only directories that have something below them.
void ArchiveEnvironmentScan::add(const std::string& name) {
  std::string clean = cleanEntryName(name);
  if (clean.empty()) return;
  std::string base = strings::BaseName(clean);
  // Only the base name is tested here; `isVirtualEnv` later asks for the full path, so an
  // `activate` outside `bin` is stored but proves nothing.
  if (base == "pyvenv.cfg" || base == "activate" || base == "activate.bat") markerFiles_.insert(clean);
  std::string dir;
  for (size_t slash = clean.find('/'); slash != std::string::npos; slash = clean.find('/', slash + 1)) {
    std::string sub = clean.substr(0, slash);
    // Cuts the parent and its slash off: with `dir` "a/b" and `sub` "a/b/c", substr(4) leaves "c".
    children_[dir].insert(sub.substr(dir.empty() ? 0 : dir.size() + 1));
    dir = std::move(sub);
  }
}

bool ArchiveEnvironmentScan::isVirtualEnv(const std::string& dir) const {
  for (const char* marker : {"pyvenv.cfg", "bin/activate", "Scripts/activate.bat"})
    if (markerFiles_.count(join(dir, marker))) return true;
  auto has = [this](const std::string& d, const std::string& child) {
    auto it = children_.find(d);
    return it != children_.end() && it->second.count(child) > 0;
  };
  if (auto lib = children_.find(join(dir, "lib")); lib != children_.end()) {
    // The directory between `lib` and `site-packages` carries a version, as in "python3.11", so it
    // is matched by prefix.
    for (const auto& s : lib->second)
      if (strings::HasPrefix(s, "python") && has(join(join(dir, "lib"), s), "site-packages")) return true;
  }
  return has(join(dir, "Lib"), "site-packages");
}

// Recognised as a site-packages directory and holding installed
// distributions, as the walk on disk requires.
bool ArchiveEnvironmentScan::isSitePackages(const std::string& dir) const {
  static const char* const kTools[] = {"pip", "setuptools", "wheel", "pkg_resources", "distutils", "_distutils_hack"};
  auto it = children_.find(dir);
  if (it == children_.end()) return false;
  int metadataDirs = 0;
  bool toolSeen = false, installed = false;
  for (const auto& name : it->second) {
    if (strings::HasSuffix(name, ".dist-info") || strings::HasSuffix(name, ".egg-info")) ++metadataDirs;
    // An ".egg-info" directory counts towards `metadataDirs` but does not set `installed`, so a
    // directory with no other metadata is rejected even if it is named site-packages.
    if (strings::HasSuffix(name, ".dist-info") || strings::HasSuffix(name, ".whl-info")) installed = true;
    for (const char* tool : kTools)
      if (name == tool || strings::HasPrefix(name, std::string(tool) + "-")) toolSeen = true;
  }
  bool named = !dir.empty() && strings::Contains(strings::BaseName(dir), "site-packages");
  // Without the telling name, a lone "foo-1.0.dist-info" is not enough, while a lone
  // "pip-23.0.dist-info" is, since it counts as metadata and as a tool.
  return installed && (named || metadataDirs >= 2 || (metadataDirs >= 1 && toolSeen));
}

// A recognised directory is not descended into, so the site-packages inside a virtual environment
// is not reported a second time. `depth` is that of the children being tested: starting from 1,
// "a/b/c/d" is still tested and "a/b/c/d/e" is not.
void ArchiveEnvironmentScan::walk(const std::string& dir, int depth, std::vector<ArchiveEnvironment>& out) const {
  auto it = children_.find(dir);
  if (it == children_.end()) return;
  for (const auto& name : it->second) {
    std::string sub = join(dir, name);
    if (isVirtualEnv(sub)) {
      out.push_back({sub, PythonEnvironmentKind::VirtualEnv});
    } else if (isSitePackages(sub)) {
      out.push_back({sub, PythonEnvironmentKind::SitePackages});
    } else if (depth < kMaxEnvironmentDepth) {
      walk(sub, depth + 1, out);
    }
  }
}

// Call this after the last `add`, as the evidence for one directory may be spread over many
// entries. A recognised root is returned alone, with an empty `root`.
std::vector<ArchiveEnvironment> ArchiveEnvironmentScan::environments() const {
  if (isVirtualEnv("")) return {{"", PythonEnvironmentKind::VirtualEnv}};
  if (isSitePackages("")) return {{"", PythonEnvironmentKind::SitePackages}};
  std::vector<ArchiveEnvironment> out;
  walk("", 1, out);
  return out;
}

bool isReadByEnvironmentAnalysis(const std::string& cleanName) {
  // The slash before the marker keeps "xbin/activate" from passing as "bin/activate".
  for (std::string marker : {"pyvenv.cfg", "bin/activate", "Scripts/activate.bat"})
    if (cleanName == marker || strings::HasSuffix(cleanName, "/" + marker)) return true;
  std::string base = strings::BaseName(cleanName);
  for (const char* n : kEnvironmentSBOMNames)
    if (base == n) return true;
  // Every file of a ".dist-info" directory: METADATA, RECORD and the
  // package's own SBOMs among them.
  for (size_t slash = cleanName.find('/'); slash != std::string::npos; slash = cleanName.find('/', slash + 1))
    if (strings::HasSuffix(std::string_view(cleanName).substr(0, slash), ".dist-info")) return true;
  return false;
}

// The slash after the root keeps "venv2/x" out of "venv"; an empty root takes in every name.
bool isInEnvironment(const std::string& cleanName, const std::vector<ArchiveEnvironment>& environments) {
  for (const auto& env : environments)
    if (env.root.empty() || strings::HasPrefix(cleanName, env.root + "/")) return true;
  return false;
}

std::string environmentTop(const std::string& tempDir) { return JoinPath(tempDir, "archive/archive/archive"); }

// One environment that cannot be analysed costs a warning and the loop goes on; only an ended
// context makes the whole call fail, and results added before that stay in `result`.
Status analyzeArchiveEnvironments(Analyzer& analyzer, const Ctx& ctx, const std::string& top,
                                  const std::vector<ArchiveEnvironment>& environments, Result& result) {
  for (const auto& env : environments) {
    if (Error e = ctx.err()) return Fail(e);
    std::string dir = env.root.empty() ? top : JoinPath(top, env.root);
    analyzer.diagnostics()->verbose("Found Python environment in archive: " + terminal::Sanitize(env.root) + "\n");
    auto analysed = analyzePythonEnvironment(analyzer, ctx, dir, env.kind);
    // Tested before `analysed`, since otherwise an analysis cut short by the context would pass
    // for an ordinary failure and be reduced to a warning.
    if (Error e = ctx.err()) return Fail(e);
    if (!analysed) {
      analyzer.diagnostics()->warn("Failed to analyze Python environment: " + analysed.error().message() + "\n");
      continue;
    }
    result.NestedResults.push_back(createNestedResult(dir, std::move(*analysed)));
    placeNested(result.NestedResults.back(), InArchive(env.root));
  }
  return {};
}

}  // namespace tessary::analyzer
