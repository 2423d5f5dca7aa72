// analyzeZip: nested archives in extraction order, failures left out, the
// error texts of extraction failures, and nothing left in TMPDIR.

#include <sys/mount.h>

#include <filesystem>

#include "platform/errno.h"
#include "fixture.h"
#include "platform/strings.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::archivetest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

using ZipAnalysisTest = ArchiveTest;

std::string TarGzHolding(const std::string& name, const std::string& data) {
  return Gzip(TarBuilder().add(name, data).build());
}

// Four entries go in and two results come back: the text file is no archive, and the entry under
// __MACOSX is passed over although its name ends in .zip. lib/a.zip comes before b.tar.gz because
// it was added first; sorting by path would swap them.
TEST_F(ZipAnalysisTest, NestedArchivesComeBackInExtractionOrderWithTheirExtractedPaths) {
  std::string zip = path("outer.zip");
  ZipBuilder()
      .add("lib/a.zip", SmallZip())
      .add("docs/readme.txt", "not an archive")
      .add("b.tar.gz", TarGzHolding("x.txt", "x"))
      .add("__MACOSX/._c.zip", "resource fork, not analysed")
      .write(zip);
  auto result = newAnalyzer()->Analyze(Ctx::Background(), zip);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Details, "No verified artifacts found in ZIP");
  EXPECT_EQ(result->VerificationCoverage, 0);
  ASSERT_EQ(result->NestedResults.size(), 2u);
  const auto& a = result->NestedResults[0];
  const auto& b = result->NestedResults[1];
  EXPECT_THAT(a.Path, StartsWith(dir_.tmp() + "/tessary-zip-extract-"));
  EXPECT_TRUE(strings::HasSuffix(a.Path, "/lib/a.zip")) << a.Path;
  EXPECT_EQ(a.Details, "No verified artifacts found in ZIP");
  EXPECT_TRUE(strings::HasSuffix(b.Path, "/b.tar.gz")) << b.Path;
  EXPECT_EQ(b.Details, "No verified artifacts found in TAR");
}

// The broken entries stand first and third, so one precedes every good archive and one sits
// between two of them; neither stops the later ones nor fails the outer analysis.
TEST_F(ZipAnalysisTest, AFailingNestedArchiveIsLeftOutAndItsSiblingsStay) {
  std::string zip = path("outer.zip");
  ZipBuilder()
      .add("first-bad.zip", "this is not a zip")
      .add("good.zip", SmallZip())
      .add("bad.tgz", "not gzip either")
      .add("also-good.tar", TarBuilder().add("f.txt", "f").build())
      .write(zip);
  auto result = newAnalyzer()->Analyze(Ctx::Background(), zip);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(nestedNames(*result), ElementsAre("good.zip", "also-good.tar"));
}

TEST_F(ZipAnalysisTest, AZipWithoutArchivesHasNoNestedResults) {
  std::string zip = path("plain.zip");
  WriteBytes(zip, SmallZip());
  auto result = newAnalyzer()->Analyze(Ctx::Background(), zip);
  ASSERT_TRUE(result);
  EXPECT_THAT(result->NestedResults, IsEmpty());
  EXPECT_EQ(result->Details, "No verified artifacts found in ZIP");
}

TEST_F(ZipAnalysisTest, ExtractionFailuresReadAsTheUserNeedsThem) {
  ZipEntrySpec method;
  // Archive names: only archives are extracted (and so read) from a ZIP.
  method.name = "odd.zip";
  method.data = "x";
  method.method = 77;
  ZipEntrySpec encrypted;
  encrypted.name = "secret.jar";
  encrypted.data = "x";
  encrypted.flags = 1;
  // Entry 0 holds 65,536 bytes, and ten more entries repeat its name and refer back to it. The
  // whole file is expected to be refused while its directory is read, although bomb.txt is not an
  // archive and would not be extracted.
  ZipBuilder bomb;
  bomb.add("bomb.txt", std::string(1 << 16, 'b'));
  for (int i = 0; i < 10; ++i) {
    ZipEntrySpec again;
    again.name = "bomb.txt";
    again.sharesDataOf = 0;
    bomb.addEntry(again);
  }
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // %s: the ZIP's path
  } cases[] = {
      {"garbage.zip", "no zip here", "corrupt ZIP file: %s - Cannot read central directory"},
      {"bomb.zip", bomb.build(), "corrupt ZIP file: %s - Cannot read central directory"},
      {"method.zip", ZipBuilder().addEntry(method).build(), "unsupported compression method in %s"},
      {"encrypted.zip", ZipBuilder().addEntry(encrypted).build(),
       "failed to extract zip file: failed to open file in zip: encrypted entries are not supported"},
  };
  auto analyzer = newAnalyzer();
  for (const auto& c : cases) {
    std::string zip = path(c.name);
    WriteBytes(zip, c.bytes);
    auto result = analyzer->Analyze(Ctx::Background(), zip);
    ASSERT_FALSE(result) << c.name;
    std::string expected = c.error;
    // Puts the path in place of the two characters %s. The message for encrypted.zip has no
    // placeholder, so it is compared as it stands.
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, zip);
    EXPECT_EQ(result.error().message(), expected) << c.name;
  }
}

TEST_F(ZipAnalysisTest, AFullDiskIsReportedAsSuch) {
  // The messages are matched on the system's wording.
  EXPECT_EQ(ErrnoText(ENOSPC), "no space left on device");

  std::string small = dir_.path() + "/small";
  fs::create_directories(small);
  // Mounting usually needs privileges, so the test is skipped where it is refused. This comes
  // before TMPDIR is changed, which leaves no setting to put back.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a small file system here";
  std::string zip = path("big.zip");
  ZipBuilder().add("big.jar", std::string(1 << 20, 'x')).write(zip);
  ::setenv("TMPDIR", small.c_str(), 1);
  // Taken after setenv, so that the snapshot holds the small disk as TMPDIR.
  environment::TakeSnapshot();
  auto result = newAnalyzer()->Analyze(Ctx::Background(), zip);
  ::setenv("TMPDIR", dir_.tmp().c_str(), 1);
  environment::TakeSnapshot();
  // Must be read while the mount is in place: after umount the same path shows the empty directory
  // underneath, and the check would pass whatever was left behind.
  bool emptyAfterwards = fs::is_empty(small);
  ::umount(small.c_str());
  // Fatal checks wait until TMPDIR is restored and the disk unmounted, since an early return would
  // leave both changed for later tests.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "insufficient disk space: Cannot extract " + zip);
  EXPECT_TRUE(emptyAfterwards);
}

TEST_F(ZipAnalysisTest, NamesWithControlBytesAndInvalidUtf8AreStillAnalysed) {
  std::string zip = path("names.zip");
  ZipBuilder()
      .add("\x1b[31mred.zip", SmallZip())
      .add("bad\xff\xfe.zip", SmallZip())
      .add(std::string("nul\0.zip", 8), SmallZip())
      .write(zip);
  auto result = newAnalyzer()->Analyze(Ctx::Background(), zip);
  ASSERT_TRUE(result) << result.error().message();
  // Two of the three names come back. The third is built with an explicit length of 8 (3 letters,
  // the NUL, 4 for .zip), as a plain literal would end at the NUL; its entry yields no nested
  // result and does not fail the analysis.
  EXPECT_THAT(nestedNames(*result), ElementsAre("\x1b[31mred.zip", "bad\xff\xfe.zip"));
}

}  // namespace
