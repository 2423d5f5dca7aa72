// Descriptors, errno texts, whole-file reads and writes, memory maps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/errno.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "support/testenv.h"

namespace fs = std::filesystem;
using namespace tessary;
using tessary::testing::ReadFile;
using tessary::testing::TestDir;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string makeFifo(const TestDir& dir, const std::string& name) {
  std::string path = dir.path() + "/" + name;
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

}  // namespace

TEST(ErrnoText, IsTheLowerCaseSystemText) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(ENOSPC), "no space left on device");

  Error e = SystemError("open", "/x/y", EACCES);
  EXPECT_EQ(e.message(), "open /x/y: permission denied");
  ASSERT_NE(e.find<SystemErrorInfo>(), nullptr);
  EXPECT_EQ(e.find<SystemErrorInfo>()->code, EACCES);
  EXPECT_EQ(Error::Wrap(e, "failed to read").find<SystemErrorInfo>()->path, "/x/y") << "found through wrapping";
}

TEST(ErrnoText, ThreadsDoNotShareATextBuffer) {
  // Unknown values are formatted into a buffer: strerror's is shared by all
  // threads, so concurrent callers would read each other's numbers.
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &mismatches] {
      const int value = 100000 + t;
      const std::string want = ErrnoText(value);
      for (int i = 0; i < 2000; ++i)
        if (ErrnoText(value) != want) ++mismatches[static_cast<size_t>(t)];
      if (want.find(std::to_string(value)) == std::string::npos) ++mismatches[static_cast<size_t>(t)];
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(UniqueFd, OwnsExactlyOneDescriptor) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  UniqueFd readEnd(raw[0]);
  {
    UniqueFd writeEnd(raw[1]);
    UniqueFd moved = std::move(writeEnd);
    EXPECT_FALSE(writeEnd) << "the moved-from one holds nothing";
    EXPECT_EQ(moved.get(), raw[1]);
    EXPECT_TRUE(isOpen(raw[1]));
  }
  EXPECT_FALSE(isOpen(raw[1])) << "closed once, by its last owner";

  int kept = readEnd.release();
  EXPECT_FALSE(readEnd);
  EXPECT_TRUE(isOpen(kept)) << "release gives the descriptor up without closing it";
  readEnd.reset(kept);
  EXPECT_TRUE(readEnd.close("pipe"));
  EXPECT_FALSE(isOpen(kept));
  EXPECT_TRUE(readEnd.close("pipe")) << "closing an empty one does nothing";

  UniqueFd stale(1 << 24);  // no such descriptor: the failure is reported, once
  Status closed = stale.close("nothing");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "close nothing: bad file descriptor");
  EXPECT_FALSE(stale);
}

TEST(OpenRegularFile, RefusesAnythingButARegularFileWithoutWaiting) {
  TestDir dir;
  std::string file = dir.write("plain", "data");
  auto fd = OpenRegularFile(file);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  std::string fifo = makeFifo(dir, "fifo");
  struct Case {
    std::string path, error;
  };
  for (const auto& c : {Case{fifo, "open " + fifo + ": not a regular file"},
                        Case{dir.path(), "open " + dir.path() + ": not a regular file"},
                        Case{dir.path() + "/none", "open " + dir.path() + "/none: no such file or directory"}}) {
    auto got = OpenRegularFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(WriteAll, FinishesShortWritesAndReportsFailures) {
  // More than a pipe holds: the writer sees short writes while the reader drains.
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  UniqueFd readEnd(raw[0]), writeEnd(raw[1]);
  const std::string data(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  auto written = WriteAll(writeEnd.get(), data, "pipe");
  writeEnd.reset();
  reader.join();
  EXPECT_TRUE(written) << written.error().message();
  EXPECT_EQ(received.size(), data.size());

  EXPECT_EQ(WriteAll(readEnd.get(), "x", "the read end").error().message(), "write the read end: bad file descriptor");
}

TEST(ReadFileLimited, ReadsWholeFilesWithinTheLimit) {
  TestDir dir;
  std::string fifo = makeFifo(dir, "fifo");
  struct Case {
    const char* name;
    std::string path;
    size_t limit;
    FileKinds kinds;
    std::string content;  // expected on success
    std::string error;    // expected on failure
  };
  const std::string exact = dir.write("exact", "12345");
  const std::string big = dir.write("big", std::string(200000, 'b'));
  const std::string none = dir.path() + "/none";
  const std::vector<Case> cases = {
      {"at the limit", exact, 5, FileKinds::RegularOnly, "12345", ""},
      {"over the limit", exact, 4, FileKinds::RegularOnly, "", "read " + exact + ": file is larger than 4 bytes"},
      {"several reads", big, 200000, FileKinds::RegularOnly, std::string(200000, 'b'), ""},
      {"missing", none, 10, FileKinds::AnyReadable, "", "open " + none + ": no such file or directory"},
      {"pipe refused", fifo, 10, FileKinds::RegularOnly, "", "open " + fifo + ": not a regular file"},
      {"directory", dir.path(), 10, FileKinds::AnyReadable, "", "read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadFileLimited(c.path, c.limit, c.kinds);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  // A pipe is read to its end when the caller accepts one.
  std::thread writer([&] { std::ofstream(fifo) << "token-from-a-pipe\n"; });
  auto piped = ReadFileLimited(fifo, 100, FileKinds::AnyReadable);
  writer.join();
  ASSERT_TRUE(piped) << piped.error().message();
  EXPECT_EQ(*piped, "token-from-a-pipe\n");
}

TEST(WriteOwnerOnlyFile, WritesMode0600AndNeverFollowsALink) {
  TestDir dir;
  std::string path = dir.path() + "/secret";
  ASSERT_TRUE(WriteOwnerOnlyFile(path, "old content that is longer"));
  ASSERT_TRUE(WriteOwnerOnlyFile(path, "new"));
  EXPECT_EQ(ReadFile(path), "new") << "truncated";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string target = dir.write("target", "keep");
  std::string link = dir.path() + "/link";
  fs::create_symlink(target, link);
  Status written = WriteOwnerOnlyFile(link, "overwrite");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST(MappedFile, MapsTheWholeFileAndOutlivesTheDescriptor) {
  TestDir dir;
  auto fd = OpenRegularFile(dir.write("data", "mapped bytes"));
  ASSERT_TRUE(fd);
  auto mapped = MappedFile::Map(fd->get());
  ASSERT_TRUE(mapped) << mapped.error().message();
  fd->reset();
  MappedFile file = std::move(*mapped);
  EXPECT_EQ(mapped->bytes(), "") << "the moved-from map holds nothing";
  EXPECT_EQ(file.bytes(), "mapped bytes");
  file.reset();
  EXPECT_EQ(file.bytes(), "");

  auto emptyFd = OpenRegularFile(dir.write("empty", ""));
  ASSERT_TRUE(emptyFd);
  auto empty = MappedFile::Map(emptyFd->get());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes(), "");

  EXPECT_EQ(MappedFile::Map(-1).error().message(), "stat: bad file descriptor");
}
