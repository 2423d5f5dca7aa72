// Installed environments as facts: the recognisers, the SBOM documents an
// environment may carry, and the distributions listed from real venvs, real
// pip installs and the site-packages directories this machine already has.
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/diagnostics.h"
#include "python/environment.h"
#include "support/python_env.h"
#include "support/testenv.h"

namespace tessary::python {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Keeps the order of the listing, so the ElementsAre checks below fail on a wrong order, a
// duplicate or an extra package as well as on a wrong name or version.
std::vector<std::string> coordinates(const std::vector<PythonPackageInfo>& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) out.push_back(p.coordinates());
  return out;
}

// GoogleTest builds a new fixture object for each test, so the trees made under dir_ by one test
// are not shared with another.
class EnvironmentTest : public ::testing::Test {
protected:
  // Creates missing parents too and accepts a directory that already exists. The returned path is
  // built by plain concatenation, which is why results can be compared with it as strings.
  std::string mkdir(const std::string& relative) {
    std::string p = dir_.path() + "/" + relative;
    fs::create_directories(p);
    return p;
  }
  testing::TestDir dir_;
  Diagnostics quiet_;
};

// Each accepted tree carries a single marker, so a recogniser that drops one form fails on exactly
// that name.
TEST_F(EnvironmentTest, Recognisers) {
  dir_.write("cfg/pyvenv.cfg", "home = /usr/bin\n");
  mkdir("posix/lib/python3.12/site-packages");
  mkdir("windows/Lib/site-packages");
  dir_.write("activate-only/bin/activate", "");
  dir_.write("scripts/Scripts/activate.bat", "");
  // Differs from "posix" only in the directory below lib, "other" instead of "python3.12", and
  // that alone must be enough to reject it.
  mkdir("plain/lib/other/site-packages");
  for (const char* venv : {"cfg", "posix", "windows", "activate-only", "scripts"})
    EXPECT_TRUE(IsPythonVirtualEnv(dir_.path() + "/" + venv)) << venv;
  EXPECT_FALSE(IsPythonVirtualEnv(dir_.path() + "/plain"));

  // Two dist-info directories qualify, as does one egg-info beside setuptools, while the single
  // dist-info in "one" does not. The empty "x-site-packages-y" qualifies by its name alone.
  mkdir("two/requests-2.31.0.dist-info");
  mkdir("two/pip-24.0.dist-info");
  mkdir("tool/six-1.16.0.egg-info");
  mkdir("tool/setuptools");
  mkdir("one/six-1.16.0.dist-info");
  mkdir("x-site-packages-y");
  for (const char* sp : {"two", "tool", "x-site-packages-y"}) EXPECT_TRUE(IsPythonSitePackagesDir(dir_.path() + "/" + sp)) << sp;
  EXPECT_FALSE(IsPythonSitePackagesDir(dir_.path() + "/one"));
  // A path that does not exist answers false.
  EXPECT_FALSE(IsPythonSitePackagesDir(dir_.path() + "/missing"));

  EXPECT_EQ(findSitePackagesInVenv(dir_.path() + "/posix"), dir_.path() + "/posix/lib/python3.12/site-packages");
  EXPECT_EQ(findSitePackagesInVenv(dir_.path() + "/windows"), dir_.path() + "/windows/Lib/site-packages");
  // An activate script makes this a virtual environment, yet it has no site-packages, so callers
  // must expect an empty string even after IsPythonVirtualEnv said yes.
  EXPECT_EQ(findSitePackagesInVenv(dir_.path() + "/activate-only"), "");
}

// Of foo_bar 1.0 and 2.0 only the first in name order is kept. "foo-bar-baz-2.0" must split into
// foo-bar-baz and 2.0, so hyphens inside a name survive. An entry without a version, a plain
// directory and a regular file named like a dist-info directory are all left out. '-' sorts before
// '_' in byte order, which puts foo-bar-baz ahead of foo_bar.
TEST_F(EnvironmentTest, ListingFromDistInfoDirectories) {
  std::string sp = mkdir("site-packages");
  for (const char* d : {"foo_bar-1.0.dist-info", "foo-bar-baz-2.0.dist-info", "noversion.dist-info",
                        "foo_bar-2.0.dist-info", "legacy-1.0.egg-info", "pkg"})
    mkdir("site-packages/" + std::string(d));
  dir_.write("site-packages/file-1.0.dist-info", "a file, not a directory");
  auto packages = listPythonPackagesInSitePackages(sp, quiet_);
  ASSERT_TRUE(packages) << packages.error().message();
  EXPECT_THAT(coordinates(*packages), ElementsAre("foo-bar-baz==2.0", "foo_bar==1.0", "legacy==1.0"));

  // A directory that cannot be listed is an error naming the path, which keeps it apart from an
  // environment with no packages.
  auto missing = listPythonPackagesInSitePackages(dir_.path() + "/nope", quiet_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("nope"));
}

// Egg-info as setuptools (directories) and distutils (files) wrote it: name
// and version from PKG-INFO, else from the name; a PKG-INFO behind a link is
// never read. A directory of egg-info packages alone is an environment.
TEST_F(EnvironmentTest, ListingFromEggInfo) {
  std::string sp = mkdir("dist-packages");
  // The second Name stands after the empty line that ends the headers, so it must not replace
  // python-apt.
  dir_.write("dist-packages/python_apt-2.6.0.egg-info/PKG-INFO", "Metadata-Version: 1.2\nName: python-apt\nVersion: 2.6.0\n\nName: body\n");
  dir_.write("dist-packages/cryptography.egg-info/PKG-INFO", "Name: cryptography\nVersion: 38.0.4\n");
  // Here the egg-info entry is itself the metadata file; the same shape with a dist-info name is
  // ignored in the test above.
  dir_.write("dist-packages/cupshelpers-1.0-py3.11.egg-info", "Metadata-Version: 1.1\nName: cupshelpers\nVersion: 1.0\n");
  // With no PKG-INFO the directory name has to serve: "six-1.16.0-py3.11" gives six and 1.16.0,
  // and the Python tag is dropped.
  mkdir("dist-packages/six-1.16.0-py3.11.egg-info");
  // The link target holds a valid name and version, so following it would list leaked==9. The
  // expected linked==2.0 shows the fallback to the directory name.
  std::string secret = dir_.write("secret", "Name: leaked\nVersion: 9\n");
  mkdir("dist-packages/linked-2.0.egg-info");
  fs::create_symlink(secret, sp + "/linked-2.0.egg-info/PKG-INFO");
  // Neither a PKG-INFO nor a version in the name: the entry is left out and the listing still
  // succeeds.
  mkdir("dist-packages/nameless.egg-info");
  auto packages = listPythonPackagesInSitePackages(sp, quiet_);
  ASSERT_TRUE(packages) << packages.error().message();
  EXPECT_THAT(coordinates(*packages),
              ElementsAre("cryptography==38.0.4", "cupshelpers==1.0", "linked==2.0", "python-apt==2.6.0", "six==1.16.0"));
  // MetadataDir keeps the spelling on disk, python_apt, while the name comes from PKG-INFO as
  // python-apt. The SBOM path must be built from the former, and it is returned although no such
  // file exists here.
  EXPECT_EQ((*packages)[3].MetadataDir, "python_apt-2.6.0.egg-info");
  EXPECT_EQ(perPackageSBOMPath(sp, (*packages)[3]), sp + "/python_apt-2.6.0.egg-info/sboms/sbom.spdx.json");

  // Neither the name "eggs" nor a setuptools directory can help here, so the two egg-info
  // directories must be enough by themselves.
  mkdir("eggs/a-1.0.egg-info");
  mkdir("eggs/b-2.0.egg-info");
  EXPECT_TRUE(IsPythonSitePackagesDir(dir_.path() + "/eggs"));
  EXPECT_TRUE(hasPackageMetadataDir(dir_.path() + "/eggs"));
}

TEST_F(EnvironmentTest, EnvironmentSBOMsAreFoundBesideOrAbove) {
  // Counting up from site-packages, c is one level, b two, a three and root four.
  std::string sp = mkdir("root/a/b/c/site-packages");
  EXPECT_EQ(findSBOMInSitePackages(sp, quiet_), "");
  dir_.write("root/a/b/sbom.json", "{}");  // two levels up
  EXPECT_EQ(findSBOMInSitePackages(sp, quiet_), dir_.path() + "/root/a/b/sbom.json");
  dir_.write("root/a/b/c/site-packages/.sbom.json", "{}");  // the nearest wins
  EXPECT_EQ(findSBOMInSitePackages(sp, quiet_), sp + "/.sbom.json");
  dir_.write("far/sbom.json", "{}");  // four levels up: out of reach
  EXPECT_EQ(findSBOMInSitePackages(mkdir("far/a/b/c/site-packages"), quiet_), "");

  // An SBOM inside site-packages is found through the venv, but one at the top of the venv takes
  // precedence once it exists.
  std::string venv = mkdir("venv");
  dir_.write("venv/site-packages/sbom.json", "{}");
  EXPECT_EQ(findSBOMInVenv(venv, quiet_), venv + "/site-packages/sbom.json");
  dir_.write("venv/bom.json", "{}");
  EXPECT_EQ(findSBOMInVenv(venv, quiet_), venv + "/bom.json");
}

// In an unpacked image the climb stops at the image's tree, and a link out of
// it does not count: another user may plant an SBOM beside our temporary tree.
TEST_F(EnvironmentTest, ConfinedSBOMSearchStaysInsideTheTree) {
  // Every confined search is paired with an unconfined one or a later success, so an empty result
  // can only come from the root argument and not from a search that finds nothing anyway.
  std::string root = mkdir("image");
  std::string sp = mkdir("image/layer-1/site-packages");
  dir_.write("sbom.json", "{}");  // two levels above site-packages, beside the tree
  EXPECT_EQ(findSBOMInSitePackages(sp, quiet_), dir_.path() + "/sbom.json");
  EXPECT_EQ(findSBOMInSitePackages(sp, quiet_, root), "");
  // The link lies inside the tree under an accepted name, but its target is outside, so its own
  // location is not enough.
  ASSERT_EQ(::symlink((dir_.path() + "/sbom.json").c_str(), (root + "/layer-1/bom.json").c_str()), 0);
  EXPECT_EQ(findSBOMInSitePackages(sp, quiet_, root), "");
  // The rejected link is still beside it; it must not end the search before this regular file is
  // found.
  dir_.write("image/layer-1/.sbom.json", "{}");
  EXPECT_EQ(findSBOMInSitePackages(sp, quiet_, root), root + "/layer-1/.sbom.json");

  std::string venv = mkdir("image/layer-2/venv");
  // Here sbom.json is an ordinary file and the directory above it is the link, so a check of the
  // last path component alone would miss the way out. Without a root the result keeps the
  // unresolved path through the link.
  ASSERT_EQ(::symlink(dir_.path().c_str(), (venv + "/site-packages").c_str()), 0);  // a directory link out
  EXPECT_EQ(findSBOMInVenv(venv, quiet_), venv + "/site-packages/sbom.json");
  EXPECT_EQ(findSBOMInVenv(venv, quiet_, root), "");
}

// A real venv with real installs: pip's own layout decides what is listed.
TEST_F(EnvironmentTest, RealVenvAndPipInstalls) {
  if (!testing::PipAvailable()) GTEST_SKIP() << "python3 -m pip is not available";
  std::string venv = dir_.path() + "/venv";
  std::string sp = testing::MakeVenv(venv);
  EXPECT_TRUE(IsPythonVirtualEnv(venv));
  EXPECT_EQ(findSitePackagesInVenv(venv), sp);

  std::string wheels = mkdir("wheels");
  // The names expected below are those the listing gives: foo-bar comes back as foo_bar, while
  // Zope.Interface keeps its dot and capitals and sorts first, since capitals precede small
  // letters in byte order. Only requests carries an SBOM, and it is at index 2.
  std::vector<std::string> built = {
      testing::BuildWheel(wheels, {"foo-bar", "1.0", "", ""}),
      testing::BuildWheel(wheels, {"Zope.Interface", "5.0.post1", "", ""}),
      testing::BuildWheel(wheels, {"requests", "2.31.0", testing::SpdxJson({"Tool: orvane-rebuilder"}, "requests"), ""}),
  };
  testing::PipInstallIntoVenv(venv, built);
  auto packages = listPythonPackagesInSitePackages(sp, quiet_);
  ASSERT_TRUE(packages) << packages.error().message();
  EXPECT_THAT(coordinates(*packages), ElementsAre("Zope.Interface==5.0.post1", "foo_bar==1.0", "requests==2.31.0"));
  EXPECT_TRUE(fs::exists(perPackageSBOMPath(sp, (*packages)[2]))) << "pip keeps the PEP 770 SBOM in place";

  std::string target = dir_.path() + "/target";
  // One distribution alone may not pass as site-packages, as "one" showed in Recognisers, so
  // hasPackageMetadataDir is accepted as the alternative.
  testing::PipInstallTarget({built[0]}, target);
  EXPECT_TRUE(IsPythonSitePackagesDir(target) || hasPackageMetadataDir(target));
  auto targeted = listPythonPackagesInSitePackages(target, quiet_);
  ASSERT_TRUE(targeted);
  EXPECT_THAT(coordinates(*targeted), ElementsAre("foo_bar==1.0"));
}

// Every site-packages and dist-packages directory of this machine: each
// distribution Python's own importlib.metadata finds there (dist-info and
// egg-info alike) is listed once, with the name and version Python gives it.
TEST(RealEnvironments, EveryInstalledDistributionIsListedOnce) {
  // Each interpreter reports its own directories in a subprocess; one that is absent or too slow
  // is skipped. The result maps directory to metadata entry to name and version. Vendored
  // distributions and those not directly in the directory are dropped, because the listing is
  // compared with top-level entries only.
  constexpr const char* kSurvey = R"PY(
import glob, json, os, re, subprocess
dirs = set()
for py in ["python3", "/usr/bin/python3"] + glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3")):
    try:
        out = subprocess.run([py, "-c", "import site; print(chr(10).join(site.getsitepackages()))"],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        continue
    dirs.update(l for l in out.splitlines() if os.path.isdir(l))
import importlib.metadata
survey = {}
for d in sorted(dirs):
    metas = {}
    for dist in importlib.metadata.distributions(path=[d]):
        where = str(getattr(dist, "_path", ""))
        if "/_vendor/" in where or not os.path.dirname(where) == d.rstrip("/"):
            continue
        metas[os.path.basename(where)] = [dist.metadata["Name"] or "", dist.version or ""]
    survey[d] = metas
print(json.dumps(survey))
)PY";
  // Parsing without exceptions turns bad output into a discarded value, which the object check
  // then reports.
  auto survey = nlohmann::json::parse(testing::RunPython(kSurvey), nullptr, false);
  ASSERT_TRUE(survey.is_object());
  if (survey.empty()) GTEST_SKIP() << "no site-packages directory on this machine";
  // Lowercases and folds each run of separators into one hyphen, so "Foo__Bar.baz" becomes
  // "foo-bar-baz". Names need this because a directory name and its metadata may spell one project
  // differently; versions are compared exactly.
  auto canonical = [](std::string n) {
    std::string out;
    for (char c : n) {
      bool sep = c == '-' || c == '_' || c == '.';
      if (sep && !out.empty() && out.back() == '-') continue;
      out += sep ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
  };
  Diagnostics quiet;
  for (const auto& [dir, metas] : survey.items()) {
    SCOPED_TRACE(dir);
    auto packages = listPythonPackagesInSitePackages(dir, quiet);
    ASSERT_TRUE(packages) << packages.error().message();
    std::set<std::string> names;
    // First direction: whatever is listed must exist in Python's survey, found by its metadata
    // directory.
    for (const auto& p : *packages) {
      EXPECT_TRUE(names.insert(p.Name).second) << p.Name << " listed twice";
      auto it = metas.find(p.MetadataDir);
      ASSERT_NE(it, metas.end()) << p.coordinates();
      EXPECT_EQ(canonical(p.Name), canonical((*it)[0].get<std::string>()));
      EXPECT_EQ(p.Version, (*it)[1].get<std::string>());
    }
    // Second direction: nothing Python finds may be missing. It compares names rather than
    // entries, since two metadata directories of one project yield a single listed package.
    std::set<std::string> listed;
    for (const auto& p : *packages) listed.insert(canonical(p.Name));
    for (const auto& [entry, meta] : metas.items())
      EXPECT_TRUE(listed.count(canonical(meta[0].get<std::string>()))) << entry << " is not listed";

    // The command line must agree with the library call on the same directory: one nested result
    // per listed package.
    testing::TestDir run;
    auto out = testing::RunTessary(run, {"-o", "json", "-d", dir});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    // Any text ahead of the report is skipped by starting at the first brace.
    auto start = out.out.find('{');
    ASSERT_NE(start, std::string::npos) << out.out << out.err;
    auto report = nlohmann::json::parse(out.out.substr(start), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << out.out;
    // A report without nestedResults counts as zero, which is right only for an empty listing.
    EXPECT_EQ(report.value("nestedResults", nlohmann::json::array()).size(), packages->size());
    if (!packages->empty()) {
      EXPECT_THAT(out.err, ::testing::HasSubstr("Python Package Verification Summary")) << "beside JSON it goes to stderr";
    }
    EXPECT_THAT(run.leftovers(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace tessary::python
