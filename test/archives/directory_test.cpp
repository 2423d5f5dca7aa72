// analyzeDirectory: the depth-limited walk, name order, one flat list, and
// files that must never be opened.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "fixture.h"
#include "platform/gcc_string_warnings.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::archivetest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The archives share the same contents, so the tests tell results apart by name and location
// alone.
class DirectoryTest : public ArchiveTest {
protected:
  // The name decides nothing here: any extension gets ZIP bytes, which lets a test place a real
  // archive under a name the walk should ignore.
  std::string zipAt(const std::string& relative) {
    std::string p = path(relative);
    WriteBytes(p, SmallZip());
    return p;
  }
};

// Files are created in shuffled order, so a correct result cannot come from creation order.
TEST_F(DirectoryTest, TwentyFiveArchivesComeBackInNameOrder) {
  // Numbers are padded to two digits so that text order equals numeric order: a02 sorts before
  // a10.
  std::vector<std::string> names;
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  for (int i = 0; i < 25; ++i) names.push_back("a" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".zip");
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  std::vector<std::string> shuffled = names;
  // The fixed seed keeps the creation order the same from run to run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const auto& n : shuffled) zipAt("many/" + n);
  // Holds ZIP bytes under a .txt name. It must be missing from the results, which shows that files
  // are picked by name.
  zipAt("many/notes.txt");
  auto result = newAnalyzer()->Analyze(Ctx::Background(), path("many"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(nestedNames(*result), ElementsAreArray(names));
  EXPECT_EQ(result->NestedResults[0].Path, dir_.path() + "/many/a00.zip");
  EXPECT_EQ(result->Details, "No verified artifacts found in directory");
}

// z.zip comes first although it sorts after "a" and "b", because a directory's own files precede
// its subdirectories. Likewise a/b.zip precedes a/c/d.zip, and all of "a" is finished before "b".
TEST_F(DirectoryTest, OneFlatListDirectoryBeforeSubdirectoriesDepthFirst) {
  zipAt("top/z.zip");
  zipAt("top/b/e.zip");
  zipAt("top/a/c/d.zip");
  zipAt("top/a/b.zip");
  auto result = newAnalyzer()->Analyze(Ctx::Background(), path("top"));
  ASSERT_TRUE(result);
  std::string top = dir_.path() + "/top";
  EXPECT_THAT(nestedPaths(*result), ElementsAre(top + "/z.zip", top + "/a/b.zip", top + "/a/c/d.zip", top + "/b/e.zip"));
}

// In "found" the archive lies in c, three directories below the root, and is still seen. In
// "missed" it lies in d, one further down.
TEST_F(DirectoryTest, TheWalkStopsThreeLevelsDown) {
  zipAt("found/a/b/c/x.zip");
  zipAt("missed/a/b/c/d/x.zip");
  fs::create_directories(path("empty"));
  auto analyzer = newAnalyzer();
  auto found = analyzer->Analyze(Ctx::Background(), path("found"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->NestedResults.size(), 1u);
  // An archive below the depth limit gives the same outcome as an empty directory: success, no
  // nested results and the same Details text.
  for (const char* dir : {"missed", "empty"}) {
    auto result = analyzer->Analyze(Ctx::Background(), path(dir));
    ASSERT_TRUE(result) << dir;
    EXPECT_THAT(result->NestedResults, IsEmpty()) << dir;
    EXPECT_EQ(result->Details, "No artifacts found in directory") << dir;
  }
}

// Opening a pipe without a writer for reading would block, and /dev/zero never reaches an end, so
// a walk that opened either could hang instead of failing.
TEST_F(DirectoryTest, PipesDevicesAndLinksToThemAreNeverOpened) {
  std::string root = path("special");
  fs::create_directories(root);
  ASSERT_EQ(::mkfifo((root + "/pipe.zip").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root + "/zero.tar");
  // The real archive lies outside the walked root, so it can be reached only through links. Of the
  // three links to it or its directory, just this one may produce a result.
  fs::create_symlink(zipAt("elsewhere/real.zip"), root + "/link.zip");
  fs::create_directory_symlink(path("elsewhere"), root + "/linked-dir");
  // A directory link with an archive's name: neither the extension nor the link may get it opened
  // or walked.
  fs::create_directory_symlink(path("elsewhere"), root + "/dir-link.zip");
  ::testing::internal::CaptureStdout();
  // Diagnostics are switched on because the skip warning is checked in the captured standard
  // output.
  auto verbose = newAnalyzer({analyzer::WithDiagnostics(std::make_shared<Diagnostics>(true))});
  auto result = verbose->Analyze(Ctx::Background(), root);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(nestedNames(*result), ElementsAre("link.zip")) << "a link to a regular file is followed; directory links are not walked";
  EXPECT_THAT(out, HasSubstr("Warning: Skipping non-regular file: " + root + "/pipe.zip\n"));
}

// Covers three roots: a virtual environment without site-packages, a site-packages directory, and
// one whose name merely contains those words.
TEST_F(DirectoryTest, PythonEnvironmentsAreHandedOn) {
  zipAt("venv/app.zip");
  // This file marks the directory as a virtual environment. The analysis then fails for lack of
  // site-packages, even though app.zip lies beside it.
  WriteBytes(path("venv/pyvenv.cfg"), "home = /usr/bin\n");
  fs::create_directories(path("site-packages/requests-2.31.0.dist-info"));
  fs::create_directories(path("lib-site-packages-like/pip"));
  zipAt("lib-site-packages-like/x.zip");
  auto analyzer = newAnalyzer();
  ::testing::internal::CaptureStdout();
  auto venv = analyzer->Analyze(Ctx::Background(), path("venv"));
  ASSERT_FALSE(venv);
  EXPECT_EQ(venv.error().message(), "could not find site-packages directory in venv: " + path("venv"));
  auto sitePackages = analyzer->Analyze(Ctx::Background(), path("site-packages"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sitePackages) << sitePackages.error().message();
  // The result is named after the package, without the version from the dist-info directory.
  EXPECT_THAT(nestedNames(*sitePackages), ElementsAre("requests"));
  auto plain = analyzer->Analyze(Ctx::Background(), path("lib-site-packages-like"));
  ASSERT_TRUE(plain);
  // The one result is x.zip; the pip directory does not count as a package, because this root is
  // walked as a plain directory.
  EXPECT_EQ(plain->NestedResults.size(), 1u);
}

// An environment found while walking a directory is one nested result; the
// walk goes on around it.
TEST_F(DirectoryTest, EnvironmentsInsideADirectoryAreNestedResults) {
  zipAt("top/a.zip");
  fs::create_directories(path("top/apps/lib/site-packages/six-1.16.0.dist-info"));
  fs::create_directories(path("top/apps/lib/site-packages/pip-24.0.dist-info"));
  // Looks like an environment but has no site-packages. Inside a walk that is no error: b.zip is
  // still found as an ordinary archive.
  WriteBytes(path("top/apps/broken-venv/bin/activate"), "");
  zipAt("top/apps/broken-venv/b.zip");
  ::testing::internal::CaptureStdout();
  auto result = newAnalyzer()->Analyze(Ctx::Background(), path("top"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().message();
  // The whole environment takes one place in the list, in walk order: broken-venv sorts before
  // lib.
  EXPECT_THAT(nestedPaths(*result), ElementsAre(path("top/a.zip"), path("top/apps/broken-venv/b.zip"),
                                                path("top/apps/lib/site-packages")));
  std::vector<std::string> packages;
  // Packages sit one level further down, under the environment's own result, sorted by name
  // although six was created first.
  for (const auto& n : result->NestedResults.back().NestedResults) packages.push_back(n.Path);
  EXPECT_THAT(packages, ElementsAre("pip", "six"));
}

// A corrupt archive and a locked directory must each cost only their own results; the analysis as
// a whole still succeeds.
TEST_F(DirectoryTest, UnreadableDirectoriesAndFailingArchivesAreSkipped) {
  zipAt("mixed/good.zip");
  WriteBytes(path("mixed/bad.zip"), "not a zip");
  // Written before the directory loses its permissions, since afterwards an ordinary user could
  // not create it.
  zipAt("mixed/locked/hidden.zip");
  ::chmod(path("mixed/locked").c_str(), 0);
  auto result = newAnalyzer()->Analyze(Ctx::Background(), path("mixed"));
  ::chmod(path("mixed/locked").c_str(), 0755);
  // Checked only after the permissions are restored, so a failure here does not leave a locked
  // directory behind.
  ASSERT_TRUE(result);
  // Root bypasses permission bits, so the locked directory is readable and its archive is expected
  // too. bad.zip is absent in both cases.
  if (::geteuid() == 0) {
    EXPECT_THAT(nestedNames(*result), ElementsAre("good.zip", "hidden.zip")) << "root reads everything";
  } else {
    EXPECT_THAT(nestedNames(*result), ElementsAre("good.zip"));
  }
}

}  // namespace
