// A ZIP analysis writes only the archives among the entries: no other entry
// is read, so one that could not have been written (or read) no longer fails
// the archive, and the nested results are those of a full extraction.
#include "fixture.h"

namespace tessary::archivetest {
namespace {

using ::testing::ElementsAre;

class ZipSelectiveTest : public ArchiveTest {};

TEST_F(ZipSelectiveTest, OnlyArchivesAreWrittenAndRead) {
  ZipEntrySpec badCrc;
  badCrc.name = "docs/broken.txt";
  badCrc.data = "never read";
  badCrc.crc = 0xdeadbeef;  // reading it to its end would fail the CRC check
  std::string zip = ZipBuilder()
                        .add(std::string(300, 'n') + ".txt", "a name no file system takes")
                        .addEntry(badCrc)
                        .add("lib/inner.zip", SmallZip())
                        .add("notes/readme.md", "text")
                        .add("b.tgz", Gzip(TarBuilder().add("x.txt", "x").build()))
                        .write(path("app.zip"));
  auto analyzer = newAnalyzer();
  auto result = analyzer->Analyze(Ctx::Background(), zip);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(nestedNames(*result), ElementsAre("inner.zip", "b.tgz"));
}

// The signature files beside a nested archive are still beside it when the
// archive is analysed.
TEST_F(ZipSelectiveTest, SignatureFilesTravelWithTheirArchive) {
  std::string zip = ZipBuilder()
                        .add("lib/inner.zip", SmallZip())
                        .add("lib/inner.zip.ovn.bundle", "{}")
                        .add("lib/other.txt.ovn.bundle", "{}")
                        .write(path("app.zip"));
  auto diagnostics = std::make_shared<Diagnostics>(true);
  ::testing::internal::CaptureStdout();
  auto result = newAnalyzer({analyzer::WithDiagnostics(diagnostics)})->Analyze(Ctx::Background(), zip);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(printed, ::testing::HasSubstr("Found Orvane bundle file: "));
  EXPECT_THAT(printed, ::testing::HasSubstr("/lib/inner.zip.ovn.bundle"));
}

TEST_F(ZipSelectiveTest, RefusalsAreStillWarnedAbout) {
  std::string zip = ZipBuilder().add("../evil.txt", "x").add("ok.zip", SmallZip()).write(path("app.zip"));
  auto diagnostics = std::make_shared<Diagnostics>(true);
  auto analyzer = newAnalyzer({analyzer::WithDiagnostics(diagnostics)});
  ::testing::internal::CaptureStdout();
  auto result = analyzer->Analyze(Ctx::Background(), zip);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(printed, ::testing::HasSubstr("Warning: Skipping potential path traversal: ../evil.txt"));
  EXPECT_THAT(nestedNames(*result), ElementsAre("ok.zip"));
}

}  // namespace
}  // namespace tessary::archivetest
