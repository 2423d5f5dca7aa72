// analyzeApk: the gzip segments found by their magic bytes, .PKGINFO marks,
// and the data segment's archives analysed one after the other.

#include <filesystem>

#include "fixture.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::archivetest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

using ApkTest = ArchiveTest;

// Entries sit side by side in one data segment: two archives that must be reported, a plain
// script, a name climbing out with "..", and a symlink whose name ends in .zip but which carries
// no bytes.
TEST_F(ApkTest, DataSegmentArchivesAreAnalysedWithPathsInsideThePackage) {
  std::string apk = path("pkg.apk");
  WriteBytes(apk, BuildApk("pkgname = app\npackager = someone\n",
                           TarBuilder()
                               .addDirectory("usr/")
                               .add("usr/share/java/app.zip", SmallZip())
                               .add("usr/bin/tool", "#!/bin/sh\n")
                               .add("usr/lib/python3.12/site-packages/x.tar.gz", Gzip(TarBuilder().add("f", "f").build()))
                               .add("../../evil.zip", SmallZip())
                               .add("usr/lib/link.zip", "", TarType::Symlink, "/etc/passwd")));
  auto result = newAnalyzer()->Analyze(Ctx::Background(), apk);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Details, "No verification detected in APK package");
  EXPECT_EQ(result->VerificationCoverage, 0);
  // ElementsAre fixes both the order, which is that of the TAR entries, and the count, so the
  // script, the climbing name and the symlink must add no nested result.
  EXPECT_THAT(nestedPaths(*result), ElementsAre("usr/share/java/app.zip", "usr/lib/python3.12/site-packages/x.tar.gz"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/evil.zip"));
  EXPECT_FALSE(fs::exists(dir_.tmp() + "/../evil.zip"));
}

TEST_F(ApkTest, PkginfoMarksChangeTheDetailsButNotTheCoverage) {
  auto analyzer = newAnalyzer();
  // The second row expects a mark from mixed-case text on a line starting with #, so neither
  // letter case nor the packager field decides alone.
  struct Case {
    const char* pkginfo;
    bool marked;
  } cases[] = {
      {"pkgname = app\npackager = Orvane Builds <builds@example.com>\n", true},
      {"pkgname = app\n# ReBuiLT from source\n", true},
      {"pkgname = app\npackager = someone else\n", false},
      {"", false},  // no .PKGINFO at all
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, and WriteBytes truncates it, so nothing of the previous
    // package remains for the shared analyzer to read.
    std::string apk = path("marks.apk");
    WriteBytes(apk, BuildApk(c.pkginfo, TarBuilder().add("usr/share/doc/readme", "r")));
    auto result = analyzer->Analyze(Ctx::Background(), apk);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Details, c.marked ? "Found Orvane indicators in package metadata (verification requires signature)"
                                        : "No verification detected in APK package")
        << c.pkginfo;
    EXPECT_EQ(result->VerificationCoverage, 0);
    EXPECT_THAT(result->NestedResults, IsEmpty());
  }
}

TEST_F(ApkTest, FewerThanThreeSegments) {
  TarBuilder control;
  control.add(".PKGINFO", "pkgname = app\n");
  std::string twoSegments = Gzip(control.build(false)) + Gzip(TarBuilder().add("usr/a", "a").build());
  // Compressed bytes can hold 0x1f 0x8b by chance. A third pair would change the "found 2"
  // expected below, so the input is checked before the analyzer sees it.
  ASSERT_EQ(CountGzipMagic(twoSegments), 2u) << "the test input must hold exactly two magic pairs";
  std::string apk = path("unsigned.apk");
  WriteBytes(apk, twoSegments);
  auto result = newAnalyzer()->Analyze(Ctx::Background(), apk);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "error processing APK: invalid APK format: expected 3 gzip segments, found 2");

  // An empty file has no magic pair and must end in an error too, not in an empty result.
  WriteBytes(apk, "");
  result = newAnalyzer()->Analyze(Ctx::Background(), apk);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("found 0"));
}

TEST_F(ApkTest, DamagedSegmentsFail) {
  std::string good = BuildApk("pkgname = x\n", TarBuilder().add("usr/a.zip", SmallZip()));
  std::string apk = path("cut.apk");
  // The data segment comes last, so dropping 40 bytes removes its 8-byte gzip trailer and the end
  // of its deflate stream. The three segment starts remain, and the failure therefore comes from
  // reading the data, not from counting segments.
  WriteBytes(apk, good.substr(0, good.size() - 40));
  auto cut = newAnalyzer()->Analyze(Ctx::Background(), apk);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), HasSubstr("error processing APK: failed to process data segment:"));
}

TEST_F(ApkTest, PackagesNestedManyLevelsDeep) {
  // Each level is analysed on the thread of the level above; a deep chain
  // must neither exhaust a stack nor keep a descriptor per level.
  std::string inner = SmallZip();
  std::string name = "leaf.zip";
  const int levels = 60;
  // Each pass wraps the previous package: level0.apk holds pkg/leaf.zip, level1.apk holds
  // pkg/level0.apk, and the outermost, level59, is written as deep.apk.
  for (int i = 0; i < levels; ++i) {
    inner = BuildApk("pkgname = level" + std::to_string(i) + "\n", TarBuilder().add("pkg/" + name, inner));
    name = "level" + std::to_string(i) + ".apk";
  }
  std::string apk = path("deep.apk");
  WriteBytes(apk, inner);
  auto result = newAnalyzer()->Analyze(Ctx::Background(), apk);
  ASSERT_TRUE(result) << result.error().message();
  int depth = 0;
  // The pointer walks the result in place, so result must outlive the loop. With 60 levels it
  // passes level58 down to level0, 59 packages, and then leaf.zip, which makes 60.
  const std::vector<analyzer::NestedResult>* level = &result->NestedResults;
  while (!level->empty()) {
    ++depth;
    level = &level->front().NestedResults;
  }
  EXPECT_EQ(depth, levels);
}

}  // namespace
