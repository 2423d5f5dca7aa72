// Environments recognised from an archive's entry names, and the files their
// analysis needs written out.
#include <gtest/gtest.h>

#include "analyzer/archive_environments.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::analyzer {
namespace {

// Feeds the names to one scan and renders its environments as "kind:root" joined by spaces, in the
// order the scan returns them. An empty string means that none was recognised, which is how the
// table states a negative case.
std::string found(const std::vector<std::string>& names) {
  ArchiveEnvironmentScan scan;
  for (const auto& n : names) scan.add(n);
  std::string out;
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  for (const auto& env : scan.environments())
    out += (out.empty() ? "" : " ") + std::string(env.kind == PythonEnvironmentKind::VirtualEnv ? "venv:" : "sp:") +
           env.root;
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  return out;
}

// The rows come in pairs that mark a boundary. A lone dist-info directory is not enough, but a
// second one, or pip beside it, makes t an environment. For depth, a/b/c/site-packages is four
// directories down and found, while a/b/c/d/site-packages is five down and ignored. Where a venv
// contains a site-packages, only the venv is reported, so the same packages do not appear under
// two roots.
TEST(ArchiveEnvironmentScanTest, RecognisesEnvironmentsAsTheWalkOnDiskDoes) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string expected;
  } cases[] = {
      {"venv at the top", {"pyvenv.cfg", "lib/python3.11/site-packages/a-1.dist-info/METADATA"}, "venv:"},
      {"venv by its layout alone, below a leading ./",
       {"./app/venv/lib/python3.11/site-packages/a-1.dist-info/RECORD"}, "venv:app/venv"},
      {"Windows venv", {"w/Scripts/activate.bat"}, "venv:w"},
      {"named site-packages", {"deps/site-packages/a-1.dist-info/METADATA"}, "sp:deps/site-packages"},
      {"two distributions", {"t/a-1.dist-info/METADATA", "t/b-2.dist-info/METADATA"}, "sp:t"},
      {"one distribution beside pip", {"t/a-1.dist-info/METADATA", "t/pip/__init__.py"}, "sp:t"},
      {"one distribution alone", {"t/a-1.dist-info/METADATA"}, ""},
      {"egg-info only", {"x/site-packages/a-1.egg-info/PKG-INFO"}, ""},
      {"deeper than the walk looks", {"a/b/c/d/site-packages/a-1.dist-info/METADATA"}, ""},
      {"at the walk's last level", {"a/b/c/site-packages/a-1.dist-info/METADATA"}, "sp:a/b/c/site-packages"},
      {"a site-packages inside a venv is the venv's",
       {"v/pyvenv.cfg", "v/lib/python3.12/site-packages/a-1.dist-info/METADATA", "w/site-packages/b-1.dist-info/x"},
       "venv:v sp:w/site-packages"},
      {"classes and jars only", {"WEB-INF/lib/a.jar", "com/x/A.class"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.names), c.expected) << c.what;
}

// A name is judged by where it stands as well as by its last part: activate counts under bin but
// not directly in v, and a dist-info path counts for a file inside it, not for the bare directory
// name.
TEST(ArchiveEnvironmentScanTest, WritesOnlyWhatTheAnalysisReads) {
  for (const char* name : {"v/pyvenv.cfg", "v/bin/activate", "v/Scripts/activate.bat", "v/sbom.json", "v/bom.json",
                           "sp/.sbom.json", "sp/a-1.dist-info/METADATA", "sp/a-1.dist-info/sboms/sbom.spdx.json"})
    EXPECT_TRUE(isReadByEnvironmentAnalysis(name)) << name;
  for (const char* name : {"sp/a/__init__.py", "v/bin/python", "v/activate", "sp/a-1.dist-info", "v/lib/x.so"})
    EXPECT_FALSE(isReadByEnvironmentAnalysis(name)) << name;
  // The leading ./ and the doubled slash vanish, and b is cancelled by the .. after it, leaving
  // a/c.
  EXPECT_EQ(cleanEntryName("./a//b/../c"), "a/c");
  // A .. with nothing left to cancel is dropped, so the cleaned name cannot climb above the root
  // it is joined to.
  EXPECT_EQ(cleanEntryName("../../etc/x"), "etc/x");
}

}  // namespace
}  // namespace tessary::analyzer
