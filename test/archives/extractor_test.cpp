// The Extractor on ordinary and hostile ZIP files: what is written, what is
// refused, and that nothing lands outside the target.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "archive/extractor.h"
#include "platform/executor.h"
#include "platform/message_digest.h"
#include "platform/paths.h"
#include "fixture.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::archivetest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Makes the end record declare `entries` whatever number the builder really holds. The classic end
// record keeps its count in 16 bits, so 65535 is the most it can claim; a count such as 2^60 needs
// the ZIP64 form.
ZipBuildOptions claiming(uint64_t entries, bool zip64) {
  ZipBuildOptions o;
  o.declaredEntries = entries;
  o.zip64EndRecord = zip64;
  return o;
}
// Unlike claiming(), this sets no declared count, so the archive should read as valid.
ZipBuildOptions zip64End() {
  ZipBuildOptions o;
  o.zip64EndRecord = true;
  return o;
}

// Each test extracts below one directory, target(), and nothing here empties it between
// extractions. A test that extracts twice has to remove target() itself, or files of the first run
// show up in the checks of the second.
class ExtractorTest : public ArchiveTest {
protected:
  // Every regular file under `root`, relative, sorted.
  static std::vector<std::string> filesUnder(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // A root that does not exist sets `ec` and gives an empty list instead of an exception, so a
    // refused archive passes the IsEmpty checks whether or not the target was ever created.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      // Anything that is not a directory is listed, so a pipe written by mistake would be seen as
      // well. Empty directories stay invisible to the checks.
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).string());
    }
    // Directory iteration has no fixed order, and the ElementsAre checks need one. The order is by
    // byte: "a/c.txt" comes before "a\..\..\back.txt" because '/' is 0x2f and '\' is 0x5c.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Overwrites in.zip on each call and extracts with default options apart from the diagnostics.
  // With `verbose` set, the warnings about skipped entries go to standard output, where a test can
  // capture them.
  archive::Extraction extract(const std::string& zipBytes, bool verbose = false) {
    std::string zip = path("in.zip");
    WriteBytes(zip, zipBytes);
    auto ex = archive::Extractor::NewExtractor({archive::WithDiagnostics(std::make_shared<Diagnostics>(verbose))});
    return ex.ExtractZipFile(zip, target());
  }

  // One level below the fixture's directory, so an entry that climbs out by a single ".." would
  // land in dir_.path(), where a test can look for it.
  std::string target() const { return dir_.path() + "/out"; }
};

// The answer depends on the text of the paths; none of them has to exist. A bare prefix test would
// not do: "/tt/a" starts with "/t" but is outside it. What remains below the directory may not
// begin with "..", which refuses even "/t/..foo", while "/t/a/..b" passes because its remainder
// begins with "a". A backslash is an ordinary character.
TEST(ExtractorPaths, WithinDirectory) {
  struct Case {
    const char* path;
    const char* dir;
    bool within;
  } cases[] = {
      {"/t/a", "/t", true},          {"/t", "/t", true},         {"/t/a/../b", "/t", true},
      {"/t/../x", "/t", false},      {"/x/t", "/t", false},      {"/tt/a", "/t", false},
      {"/t/..foo", "/t", false},     {"/t/a/..b", "/t", true},   {"rel/a", "/t", false},
      {"/t/a\\..\\..\\b", "/t", true}, {"/t/a", "/t/", true},   {"/t/a", "/t/./", true},
      {"/a", "/", true},             {"/", "/", true},           {"/t//a/", "/t", true},
      {"/t/../t/a", "/t/x/..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(WithinDirectory(c.path, c.dir), c.within) << c.path << " in " << c.dir;
}

TEST(ExtractorPaths, CleanAndJoin) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a//b/./c/.."), "a/b");
  // A relative path keeps leading ".." elements, since nothing before them can cancel them; at the
  // root, as in "/../a", they are dropped.
  EXPECT_EQ(CleanPath("../../a"), "../../a");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  // Names already clean come back as they are; all others are rebuilt.
  for (const char* same : {"a", "a/b", "/a/b", "/", "..", "../a", "a.b/.c/..d"}) EXPECT_EQ(CleanPath(same), same);
  EXPECT_EQ(CleanPath("/a/b/"), "/a/b");
  EXPECT_EQ(CleanPath("a/."), "a");
  EXPECT_EQ(CleanPath("a/.."), ".");
  EXPECT_EQ(CleanPath("./a"), "a");
  // Joining does not confine: "a" cancels the first "..", the second removes "/t", and "/evil" is
  // left. A caller therefore has to check the result with WithinDirectory. An absolute second
  // part, by contrast, is simply placed below the first.
  EXPECT_EQ(JoinPath("/t", "a/../../evil"), "/evil");
  EXPECT_EQ(JoinPath("/t", "/etc/passwd"), "/t/etc/passwd");
}

TEST_F(ExtractorTest, SelectsEntriesByTheRefusalRules) {
  ZipBuilder zip;
  // Of the eleven entries below, four are written. The NUL name is given its length, 12, because a
  // plain C string would end after "nul".
  zip.add("keep.txt", "k")
      .addDirectory("dir/")
      .add("__MACOSX/._foo.jar", "fork")
      .add("../evil.txt", "x")
      .add("a/../../evil2.txt", "x")
      .add("..hidden.txt", "x")
      .add("/etc/abs.txt", "abs")
      .add("a\\..\\..\\back.txt", "back")
      .add("a/./b/../c.txt", "c")
      .add(std::string("nul\0name.txt", 12), "x")
      .add(".", "dot");
  ::testing::internal::CaptureStdout();
  auto result = extract(zip.build(), /*verbose=*/true);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.error) << result.error.message();

  // The absolute name lands below the target, "a/./b/../c.txt" is cleaned to "a/c.txt", and the
  // name with backslashes stays one file name instead of becoming a path.
  EXPECT_THAT(filesUnder(target()), ElementsAre("a/c.txt", "a\\..\\..\\back.txt", "etc/abs.txt", "keep.txt"));
  std::vector<std::string> names;
  for (const auto& f : result.files) names.push_back(f.Path);
  // The records follow the order of the archive and keep each name as the archive spells it; only
  // FullPath shows where the file really went.
  EXPECT_THAT(names, ElementsAre("keep.txt", "/etc/abs.txt", "a\\..\\..\\back.txt", "a/./b/../c.txt"));
  EXPECT_EQ(result.files[1].FullPath, target() + "/etc/abs.txt");
  EXPECT_EQ(result.files[1].Size, 3);

  EXPECT_THAT(out, HasSubstr("Warning: Skipping potential path traversal: ../evil.txt\n"));
  EXPECT_THAT(out, HasSubstr("Warning: Skipping potential path traversal: a/../../evil2.txt\n"));
  // This name climbs nowhere, but it begins with two dots and so falls under the same rule as
  // "/t/..foo" above.
  EXPECT_THAT(out, HasSubstr("Warning: Skipping potential path traversal: ..hidden.txt\n"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/evil.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/evil2.txt"));

  archive::CleanupExtractedFiles(result.files);
  EXPECT_THAT(filesUnder(target()), IsEmpty());
}

// The limit is judged by the size the archive declares, not by the four bytes really stored. Ten
// GiB is 10737418240 bytes, so one more gives the 10737418241 in the warning. A skipped entry is
// no error, and the entries after it are still extracted.
TEST_F(ExtractorTest, SizeLimitIsTheDeclaredSize) {
  const uint64_t tenGiB = uint64_t{10} << 30;
  ZipEntrySpec over;
  over.name = "over.bin";
  over.data = "tiny";
  over.method = kStored;
  over.declaredUncompressedSize = tenGiB + 1;
  ::testing::internal::CaptureStdout();
  auto skipped = extract(ZipBuilder().addEntry(over).add("small.txt", "s").build(), true);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(skipped.error) << skipped.error.message();
  EXPECT_THAT(filesUnder(target()), ElementsAre("small.txt"));
  EXPECT_THAT(out, HasSubstr("Warning: Skipping file exceeding size limit: over.bin (10737418241 bytes)\n"));

  // Exactly at the limit the entry is taken, and then its short data fails
  // the copy: proof that it was not skipped.
  fs::remove_all(target());
  // Differs from `over` by a single declared byte, which shows that the limit itself is still
  // allowed.
  ZipEntrySpec at = over;
  at.declaredUncompressedSize = tenGiB;
  auto taken = extract(ZipBuilder().addEntry(at).build());
  ASSERT_TRUE(taken.error);
  EXPECT_THAT(taken.error.message(), HasSubstr("failed to write file contents"));
  EXPECT_THAT(filesUnder(target()), IsEmpty()) << "a partial file is removed";
}

TEST_F(ExtractorTest, LinksAndModesBecomePlainRegularFiles) {
  ZipEntrySpec setuid;
  setuid.name = "tool";
  setuid.data = "#!/bin/sh\n";
  // The mode is a regular file (0100000) with set-user-ID (04000) and 0755. The next two are a
  // regular file without any permission bits and a FIFO with 0644.
  setuid.mode = 0104755;
  ZipEntrySpec noPerms;
  noPerms.name = "noperms.txt";
  noPerms.data = "x";
  noPerms.mode = 0100000;
  ZipEntrySpec fifo;
  fifo.name = "pipe";
  fifo.data = "";
  fifo.mode = 0010644;
  auto result = extract(ZipBuilder().addSymlink("link", "/etc/passwd").addEntry(setuid).addEntry(noPerms).addEntry(fifo).build());
  ASSERT_FALSE(result.error) << result.error.message();

  struct stat st {};
  // lstat matters here: stat would follow a real link to /etc/passwd and report a regular file, so
  // the check would pass for the wrong reason.
  ASSERT_EQ(::lstat((target() + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a symbolic-link entry is written as a regular file";
  // A ZIP stores a link's destination as the entry's data, so that text becomes the content of the
  // file.
  EXPECT_EQ(tessary::testing::ReadFile(target() + "/link"), "/etc/passwd");
  ASSERT_EQ(::lstat((target() + "/tool").c_str(), &st), 0);
  // The mask 07000 covers set-user-ID, set-group-ID and the sticky bit.
  EXPECT_EQ(st.st_mode & 07000, 0u) << "no set-id bits";
  EXPECT_EQ(st.st_mode & 0100, 0100u) << "the owner's execute bit stays";
  ASSERT_EQ(::lstat((target() + "/noperms.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u) << "always readable and writable by the owner";
  ASSERT_EQ(::lstat((target() + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ExtractorTest, DuplicateNamesAndFileDirectoryCollisions) {
  auto dup = extract(ZipBuilder().add("same.txt", "first").add("same.txt", "second").build());
  ASSERT_FALSE(dup.error);
  // Both entries get a record although only one file is on disk, so cleaning up has to tolerate a
  // path that is already gone.
  ASSERT_EQ(dup.files.size(), 2u);
  EXPECT_EQ(tessary::testing::ReadFile(target() + "/same.txt"), "second");
  archive::CleanupExtractedFiles(dup.files);  // the second removal finds nothing, quietly

  fs::remove_all(target());
  // The file "a" stands where "a/b.txt" needs a directory. In the opposite order further down, the
  // directory exists first and it is opening the output file "a" that fails, hence the different
  // error.
  auto fileThenDir = extract(ZipBuilder().add("a", "file").add("a/b.txt", "x").build());
  ASSERT_TRUE(fileThenDir.error);
  EXPECT_THAT(fileThenDir.error.message(), HasSubstr("failed to create directory"));
  EXPECT_THAT(fileThenDir.error.message(), HasSubstr("not a directory"));
  // The caller needs this record to remove "a"; the entry that failed adds none.
  EXPECT_EQ(fileThenDir.files.size(), 1u) << "records written so far come back with the error";

  fs::remove_all(target());
  auto dirThenFile = extract(ZipBuilder().add("a/b.txt", "x").add("a", "file").build());
  ASSERT_TRUE(dirThenFile.error);
  EXPECT_THAT(dirThenFile.error.message(), HasSubstr("failed to create output file"));
}

// A file waited for is handed over only once no later entry rewrites it, and
// a write order puts the lower ranks first.
TEST_F(ExtractorTest, FilesAreHandedOverWhenFinalInRankOrder) {
  std::string zip = path("in.zip");
  WriteBytes(zip, ZipBuilder()
                      .add("lib/x.jar", "first")
                      .add("lib/y.jar", "y")
                      .add("lib/x.jar.sig", "sig")
                      .add("lib/x.jar", "second")
                      .build());
  std::vector<std::string> handed;  // "name=content when handed over"
  auto ex = archive::Extractor::NewExtractor(
      {archive::WithWriteOrder([](const std::string& name) { return name.ends_with(".sig") ? 0 : 1; }),
       archive::WithFileReady([&](const archive::ExtractedFile& f) {
         // The content is read at the moment of the call, so handing over the first lib/x.jar as
         // soon as it was written would show up as "first".
         handed.push_back(f.Path + "=" + tessary::testing::ReadFile(f.FullPath));
       })});
  auto out = ex.ExtractZipFile(zip, target());
  ASSERT_FALSE(out.error) << out.error.message();
  // The signature has rank 0 and goes first although it is third in the archive. lib/y.jar is
  // final once written, but both records of lib/x.jar wait for the last entry of that name, and so
  // both show "second".
  EXPECT_THAT(handed, ElementsAre("lib/x.jar.sig=sig", "lib/y.jar=y", "lib/x.jar=second", "lib/x.jar=second"));
  EXPECT_EQ(out.files.size(), 4u);
  archive::CleanupExtractedFiles(out.files);
}

// Several threads writing one archive hand its files over exactly as one
// thread does (same order, after their signature files), each with the digest
// of what was written; a damaged entry among them fails the extraction with
// its own error, and every file written is recorded so that nothing is left.
TEST_F(ExtractorTest, ParallelWritesHandOverInOrderAndFailLikeOneThread) {
  Executor executor(4);
  ASSERT_TRUE(executor.start());
  auto sha256 = [](const std::string& data) {
    digests::Hasher h;
    h.update(data.data(), data.size());
    return *h.finishHex();
  };
  // `badAt` is the index of the entry that gets a wrong CRC; -1 matches no index and gives an
  // intact archive.
  auto build = [](int badAt) {
    ZipBuilder b;
    for (int i = 0; i < 40; ++i) {
      ZipEntrySpec e;
      e.name = "lib/a" + std::to_string(i) + (i % 5 == 0 ? ".jar.sig" : ".jar");
      // Sizes run from 1000 to 12700 bytes, so parallel writes may well finish out of order.
      // Letters repeat after 26 entries, but the lengths differ, so no two files share a digest
      // and a mixed-up one is noticed.
      e.data = std::string(static_cast<size_t>(1000 + 300 * i), static_cast<char>('a' + i % 26));
      if (i == badAt) e.crc = 0x12345678;
      b.addEntry(e);
    }
    return b.build();
  };
  // Both modes use the same options except for the parallel writes, so any difference between two
  // `handed` lists comes from the threads. The target is emptied first to keep runs apart.
  auto run = [&](const std::string& bytes, bool parallel, std::vector<std::string>& handed) {
    std::string zip = path("in.zip");
    WriteBytes(zip, bytes);
    fs::remove_all(target());
    std::vector<archive::ExtractorOption> options = {
        archive::WithWriteOrder([](const std::string& name) { return name.ends_with(".sig") ? 0 : 1; }),
        archive::WithDigests([](const std::string&) { return true; }),
        archive::WithFileReady([&](const archive::ExtractedFile& f) {
          std::string content = tessary::testing::ReadFile(f.FullPath);
          // The digest reported by the extractor is compared with one computed afresh from the
          // file on disk, and the outcome goes into the line, so comparing two lists compares
          // order and digests together.
          handed.push_back(f.Path + (f.Sha256 == sha256(content) ? " digest ok" : " digest wrong"));
        })};
    if (parallel) options.push_back(archive::WithParallelWrites(&executor, 4));
    return archive::Extractor::NewExtractor(options).ExtractZipFile(zip, target());
  };

  std::vector<std::string> one, several;
  auto serial = run(build(-1), false, one);
  ASSERT_FALSE(serial.error) << serial.error.message();
  archive::CleanupExtractedFiles(serial.files);
  auto parallel = run(build(-1), true, several);
  ASSERT_FALSE(parallel.error) << parallel.error.message();
  EXPECT_EQ(several, one);
  EXPECT_EQ(several.size(), 40u);
  EXPECT_EQ(several.front(), "lib/a0.jar.sig digest ok");
  archive::CleanupExtractedFiles(parallel.files);
  EXPECT_THAT(filesUnder(target()), IsEmpty());

  std::vector<std::string> before;
  // Entry 23 is a .jar, so in write order the eight signature files and the eighteen jars with
  // lower indexes come before it.
  auto damaged = run(build(23), true, before);
  ASSERT_TRUE(damaged.error);
  EXPECT_THAT(damaged.error.message(), HasSubstr("failed to write file contents"));
  for (const auto& line : before) EXPECT_THAT(line, ::testing::EndsWith("digest ok"));
  archive::CleanupExtractedFiles(damaged.files);
  EXPECT_THAT(filesUnder(target()), IsEmpty());
  std::vector<std::string> beforeSerially;
  auto damagedSerially = run(build(23), false, beforeSerially);
  // Equal messages mean that the parallel run reports the same failure as the single thread,
  // whichever write happened to finish first.
  EXPECT_EQ(damaged.error.message(), damagedSerially.error.message());
  EXPECT_EQ(before, beforeSerially);  // the files before the damaged one, no more
  archive::CleanupExtractedFiles(damagedSerially.files);
}

// Archives a careful extractor refuses, each with the text its caller maps.
TEST_F(ExtractorTest, HostileArchivesAreRefused) {
  std::string payload(4096, 'z');
  // The plain auto return type hands the builder back by value, so the later build() does not work
  // on a temporary that died with the lambda.
  auto withEntry = [](ZipEntrySpec spec) { return ZipBuilder().addEntry(std::move(spec)); };

  ZipBuilder fullOverlap;
  fullOverlap.add("bomb.txt", payload);
  for (int i = 0; i < 50; ++i) {
    ZipEntrySpec again;
    again.name = "bomb.txt";
    // Each of the 50 extra entries points at the data of entry 0, so one small block would be
    // written 51 times: 51 * 4096 = 208896 bytes.
    again.sharesDataOf = 0;
    fullOverlap.addEntry(again);
  }

  // An entry whose local header lies inside another entry's stored data.
  std::string innerRecord = ZipBuilder().add("inner.txt", payload, kStored).build();
  // Cuts at the first central directory signature, leaving just the local header and its data. The
  // payload is all 'z', so the signature cannot turn up earlier.
  innerRecord.resize(innerRecord.find(std::string("PK\x01\x02", 4)));
  ZipBuilder quoted;
  quoted.add("outer.txt", innerRecord, kStored);
  ZipEntrySpec inner;
  inner.name = "inner.txt";
  inner.data = payload;
  inner.method = kStored;
  // A local header has 30 fixed bytes, followed by the name: 30 + 9 = 39 is where the data of
  // outer.txt begins, and with it the quoted header. This holds only while outer.txt comes first
  // and is stored, since compression would hide the header.
  inner.centralOnlyAt = 30 + std::string("outer.txt").size();
  quoted.addEntry(inner);

  ZipEntrySpec renamed;
  renamed.name = "shown.txt";
  renamed.data = "x";
  renamed.centralName = "other.txt";
  ZipEntrySpec resized;
  resized.name = "sized.txt";
  resized.data = payload;
  resized.localUncompressedSize = 10;
  ZipEntrySpec unknownMethod;
  unknownMethod.name = "odd.txt";
  unknownMethod.data = "x";
  unknownMethod.method = 77;
  ZipEntrySpec encrypted;
  encrypted.name = "secret.txt";
  encrypted.data = "x";
  // Bit 0 of the general purpose flags marks an entry as encrypted.
  encrypted.flags = 0x0001;
  ZipEntrySpec badCrc;
  badCrc.name = "crc.txt";
  badCrc.data = payload;
  // A wrong checksum shows only after the data has been read, so this case also proves that the
  // file already begun is removed.
  badCrc.crc = 0x12345678;
  ZipEntrySpec longer;
  longer.name = "longer.txt";
  longer.data = payload;
  longer.declaredUncompressedSize = 10;
  ZipEntrySpec shorter;
  shorter.name = "shorter.txt";
  shorter.data = "short";
  shorter.method = kStored;
  // One MiB is far below the size limit, so the entry is taken, not skipped, and its five bytes
  // then fall short.
  shorter.declaredUncompressedSize = 1 << 20;

  // The end record alone takes 22 bytes, so cutting 30 below removes it along with the last bytes
  // of the central directory.
  std::string valid = SmallZip();
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"full overlap", fullOverlap.build(), "not a valid zip file"},
      {"quoted overlap", quoted.build(), "not a valid zip file"},
      {"names disagree", withEntry(renamed).build(), "not a valid zip file"},
      {"sizes disagree", withEntry(resized).build(), "not a valid zip file"},
      {"end record claims 65535 entries", ZipBuilder().add("a.txt", "a").build(claiming(65535, false)),
       "not a valid zip file"},
      {"ZIP64 end record claims 2^60 entries",
       ZipBuilder().add("a.txt", "a").build(claiming(uint64_t{1} << 60, true)),
       "not a valid zip file"},
      {"not a zip", "just some text, no archive at all", "not a valid zip file"},
      {"empty file", "", "not a valid zip file"},
      {"cut inside the central directory", valid.substr(0, valid.size() - 30), "not a valid zip file"},
      {"unsupported method", withEntry(unknownMethod).build(), "unsupported compression method 77"},
      {"encrypted entry", withEntry(encrypted).build(), "encrypted entries are not supported"},
      {"wrong CRC", withEntry(badCrc).build(), "failed to write file contents"},
      {"more data than declared", withEntry(longer).build(), "failed to write file contents"},
      {"less data than declared", withEntry(shorter).build(), "failed to write file contents"},
  };
  for (auto& c : cases) {
    // Without this, a file left by one case would be blamed on the next.
    fs::remove_all(target());
    auto result = extract(c.bytes);
    ASSERT_TRUE(result.error) << c.name;
    EXPECT_THAT(result.error.message(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(filesUnder(target()), IsEmpty()) << c.name;
  }
}

TEST_F(ExtractorTest, Zip64AndStreamedArchivesAreRead) {
  ZipEntrySpec big;
  big.name = "zip64.txt";
  big.data = "sixty-four";
  // The ZIP64 form does not depend on size: ten bytes of data may carry it too, next to an entry
  // in the plain form.
  big.zip64 = true;
  auto zip64 = extract(ZipBuilder().addEntry(big).add("plain.txt", "p").build(zip64End()));
  ASSERT_FALSE(zip64.error) << zip64.error.message();
  EXPECT_EQ(tessary::testing::ReadFile(target() + "/zip64.txt"), "sixty-four");

  // Info-ZIP writing to a pipe cannot seek back, so it uses data descriptors.
  fs::remove_all(target());
  std::string src = path("src");
  fs::create_directories(src + "/lib");
  WriteBytes(src + "/a.txt", std::string(10000, 'a'));
  WriteBytes(src + "/lib/b.txt", "b");
  std::string zip = path("streamed.zip");
  ProcessOptions opts;
  opts.workingDir = src;
  // The `cat` is needed: redirected straight to the file, zip could seek back and fill in the
  // headers, and no data descriptors would be written.
  auto run = RunProcess(Ctx::Background(), {"sh", "-c", "zip -q -r - a.txt lib | cat > " + zip}, opts);
  ASSERT_TRUE(run.ok()) << run.error.message() << run.output.err;
  auto ex = archive::Extractor::NewExtractor();
  auto streamed = ex.ExtractZipFile(zip, target());
  ASSERT_FALSE(streamed.error) << streamed.error.message();
  EXPECT_THAT(filesUnder(target()), ElementsAre("a.txt", "lib/b.txt"));
}

TEST_F(ExtractorTest, AnEndedContextStopsTheExtraction) {
  Ctx ctx = Ctx::Background().withCancel();
  // Cancelled before the extractor even exists, and the archive is valid, so the context is the
  // only possible cause of the error. Its message must come back without any prefix.
  ctx.cancel();
  std::string zip = path("in.zip");
  WriteBytes(zip, SmallZip());
  auto ex = archive::Extractor::NewExtractor({archive::WithContext(ctx)});
  auto result = ex.ExtractZipFile(zip, target());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error.message(), "context canceled");
}

TEST_F(ExtractorTest, APipeIsNotOpenedForReading) {
  std::string fifo = path("pipe.zip");
  // The owner may read and write the pipe, so the refusal has to come from its type, not from its
  // permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ex = archive::Extractor::NewExtractor();
  auto result = ex.ExtractZipFile(fifo, target());  // would block forever if it waited for a writer
  ASSERT_TRUE(result.error);
  EXPECT_THAT(result.error.message(), HasSubstr("not a regular file"));
}

}  // namespace
