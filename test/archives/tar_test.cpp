// analyzeTar: archive entries copied to "tessary-extract-*" files and
// analysed in order; gzip members, cut streams, links and the error texts.

#include <filesystem>

#include "fixture.h"
#include "platform/strings.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::archivetest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

using TarTest = ArchiveTest;

// Each copy keeps its member's own name, alone in a temporary directory, so
// what is asked of it is asked of the name the user knows.
TEST_F(TarTest, ArchiveEntriesAreCopiedUnderTheirOwnNamesAndAnalysedInOrder) {
  std::string tar = path("layer.tar");
  WriteBytes(tar, TarBuilder()
                      .addDirectory("docs/")
                      .add("a.zip", SmallZip())
                      .add("docs/readme.txt", "text")
                      .add("lib/b.tgz", Gzip(TarBuilder().add("x.txt", "x").build()))
                      .add("lib/app.tar.gz", Gzip(TarBuilder().add("y.txt", "y").build()))
                      .build());
  ::testing::internal::CaptureStdout();
  auto verbose = newAnalyzer({analyzer::WithDiagnostics(std::make_shared<Diagnostics>(true))});
  auto result = verbose->Analyze(Ctx::Background(), tar);
  // The capture has to end before the first assertion: a failed ASSERT_TRUE returns from the test
  // at once and would leave standard output redirected for the tests after it.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Details, "No verified artifacts found in TAR");
  auto paths = nestedPaths(*result);
  // Five entries give three results: the directory "docs/" and the text file "docs/readme.txt" add
  // none.
  ASSERT_EQ(paths.size(), 3u);
  // The number in the directory's name differs between runs, so the pattern fixes only its shape.
  // Nothing but the member's last path element follows it: "lib/b.tgz" ends as "b.tgz", without
  // "lib/".
  const std::string prefix = dir_.tmp() + "/tessary-extract-[0-9]+/";
  EXPECT_THAT(paths[0], MatchesRegex(prefix + "a\\.zip"));
  EXPECT_THAT(paths[1], MatchesRegex(prefix + "b\\.tgz"));
  EXPECT_THAT(paths[2], MatchesRegex(prefix + "app\\.tar\\.gz"));
  EXPECT_EQ(result->NestedResults[2].Details, "No verified artifacts found in TAR") << ".gz is read as TAR again";
  EXPECT_THAT(out, HasSubstr("Found nested archive in tar: a.zip\n"));
  EXPECT_THAT(out, HasSubstr("No SBOM file found in tar archive\n"));
}

TEST_F(TarTest, DirectoriesAndResourceForksOnly) {
  std::string tar = path("empty-ish.tar");
  // Two of the three names end in ".zip" and must still give no result: "a/b.zip/" is a directory,
  // and "a/._c.zip" has the "._" prefix macOS gives to resource fork companions. Its content is no
  // ZIP either.
  WriteBytes(tar, TarBuilder().addDirectory("a/").addDirectory("a/b.zip/").add("a/._c.zip", "fork").build());
  auto result = newAnalyzer()->Analyze(Ctx::Background(), tar);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(result->NestedResults, IsEmpty());
  EXPECT_EQ(result->Details, "No verified artifacts found in TAR");
}

TEST_F(TarTest, GzipIsChosenByNameInAnyCaseAndMembersContinue) {
  // Two entries of one header block and at least one data block each make 2048 bytes or more, so
  // the cuts below at 700 and 1600 lie inside the stream; substr would throw for a start beyond
  // its end.
  std::string inner = TarBuilder().add("n.zip", SmallZip()).add("m.zip", SmallZip()).build();
  // The TAR stream split over three gzip members, as concatenating gzip files gives.
  std::string members = Gzip({inner.substr(0, 700), inner.substr(700, 900), inner.substr(1600)});
  // Neither 700 nor 1600 is a multiple of the 512-byte TAR block, so both cuts fall inside a
  // block. Reading only the first gzip member would lose the second archive, and the count of 2
  // below would fail.
  auto analyzer = newAnalyzer();
  for (const char* name : {"x.TGZ", "x.tar.gz", "x.gz", "x.Tar.Gz"}) {
    std::string p = path(name);
    WriteBytes(p, members);
    auto result = analyzer->Analyze(Ctx::Background(), p);
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    EXPECT_EQ(result->NestedResults.size(), 2u) << name;
  }
  // Bytes after the last member that are not another member end the stream.
  std::string trailing = path("trailing.tgz");
  // Zero bytes cannot be taken for another member, which would have to begin with the gzip magic
  // bytes 1f 8b.
  WriteBytes(trailing, members + std::string(600, '\0'));
  auto result = analyzer->Analyze(Ctx::Background(), trailing);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->NestedResults.size(), 2u);
}

TEST_F(TarTest, DamagedStreamsFailWithTheirTexts) {
  std::string tar = TarBuilder().add("a.zip", SmallZip()).add("big.txt", std::string(100000, 'b')).build();
  std::string gz = Gzip(tar);
  // Each case damages one layer. A gzip header takes 10 bytes, so 5 are too few; the last 8 bytes
  // of a gzip stream hold its checksum and length, so overwriting them leaves the data readable
  // and shows only at the end. The plain TAR is cut at 512 + 700 = 1212 bytes, inside a block. A
  // run of 'g' is no TAR header, as its checksum field holds no octal number.
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // %s: the file's path
  } cases[] = {
      {"cut.tar.gz", gz.substr(0, gz.size() / 2), "error reading tar: unexpected EOF"},
      {"plain-named.tar.gz", tar, "corrupt TAR file: %s - Invalid gzip header"},
      {"header-cut.tgz", gz.substr(0, 5), "corrupt TAR file: %s - Invalid gzip header"},
      {"empty.tgz", "", "failed to create gzip reader: EOF"},
      {"mid-entry.tar", tar.substr(0, 512 + 700), "error reading tar: unexpected EOF"},
      {"garbage.tar", std::string(2048, 'g'), "error reading tar: invalid tar header"},
      {"bad-checksum.tgz", gz.substr(0, gz.size() - 8) + std::string(8, '\x01'), "error reading tar: gzip: invalid checksum"},
  };
  auto analyzer = newAnalyzer();
  for (const auto& c : cases) {
    std::string p = path(c.name);
    WriteBytes(p, c.bytes);
    auto result = analyzer->Analyze(Ctx::Background(), p);
    ASSERT_FALSE(result) << c.name;
    std::string expected = c.error;
    // The path is known only at run time, so the two characters "%s" are replaced here; texts
    // without them are compared as they stand.
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, p);
    EXPECT_EQ(result.error().message(), expected) << c.name;
  }
  // The same zero bytes that fail as "empty.tgz" succeed here: a gzip stream needs at least a
  // header, a TAR stream does not.
  std::string empty = path("empty.tar");
  WriteBytes(empty, "");
  auto result = analyzer->Analyze(Ctx::Background(), empty);
  ASSERT_TRUE(result) << "an empty TAR is an empty archive: " << result.error().message();
  EXPECT_THAT(result->NestedResults, IsEmpty());
}

TEST_F(TarTest, LinksAndSpecialEntriesAreNeverCopiedOut) {
  std::string tar = path("links.tar");
  // All five names end in ".zip", so only the entry type can tell them apart. The hard link even
  // names a real archive of the same TAR, which must still be counted once.
  WriteBytes(tar, TarBuilder()
                      .add("link.zip", "", TarType::Symlink, "/etc/passwd")
                      .add("hard.zip", "", TarType::HardLink, "real.zip")
                      .add("dev.zip", "", TarType::CharDevice)
                      .add("pipe.zip", "", TarType::Fifo)
                      .add("real.zip", SmallZip())
                      .build());
  auto result = newAnalyzer()->Analyze(Ctx::Background(), tar);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->NestedResults.size(), 1u);
  EXPECT_TRUE(strings::HasSuffix(result->NestedResults[0].Path, ".zip"));
}

TEST_F(TarTest, EntryNamesNeverChooseWhereFilesAreWritten) {
  std::string tar = path("names.tar");
  // At 150 + 9 = 159 characters the name exceeds the 100-byte name field of a TAR header, so the
  // reader has to take part of it from elsewhere.
  std::string longName = std::string(150, 'd') + "/deep.zip";
  WriteBytes(tar, TarBuilder()
                      .add("../../escape.zip", SmallZip())
                      .add("/abs/olute.zip", SmallZip())
                      .add(longName, SmallZip())
                      .build());
  auto result = newAnalyzer()->Analyze(Ctx::Background(), tar);
  ASSERT_TRUE(result) << result.error().message();
  // Odd names are no reason to drop an entry: all three are analysed, only not written where they
  // point.
  EXPECT_EQ(result->NestedResults.size(), 3u);
  // Joined unchecked to a copy's directory, "tmp/tessary-extract-1/../../escape.zip" would land
  // here, two levels up.
  EXPECT_FALSE(fs::exists(dir_.path() + "/escape.zip"));
  EXPECT_FALSE(fs::exists("/abs/olute.zip"));
}

TEST_F(TarTest, AFailingNestedArchiveIsLeftOut) {
  std::string tar = path("mixed.tar");
  // The bad archive comes first, so the good one is reached only if the analysis goes on after a
  // failure.
  WriteBytes(tar, TarBuilder().add("bad.zip", "garbage").add("good.zip", SmallZip()).build());
  auto result = newAnalyzer()->Analyze(Ctx::Background(), tar);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->NestedResults.size(), 1u);
}

TEST_F(TarTest, MissingOrSpecialFilesAreNotOpened) {
  auto analyzer = newAnalyzer();
  // The method is called directly, so the errors checked are its own. The helper creates only the
  // parent directory, so "none.tar" does not exist.
  auto missing = analyzer->analyzeTar(Ctx::Background(), path("none.tar"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), MatchesRegex("failed to open tar file: open .*/none.tar: no such file or directory"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here: a
  // plain open would hang the test rather than fail it.
  std::string fifo = path("pipe.tar");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = analyzer->analyzeTar(Ctx::Background(), fifo);
  ASSERT_FALSE(pipe);
  EXPECT_THAT(pipe.error().message(), HasSubstr("not a regular file"));
}

}  // namespace
