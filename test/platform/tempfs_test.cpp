/*
 * Exercises temporary files and directories on the real filesystem, from creation through removal,
 * then a few text-cleaning helpers. Removal is driven both by scope exit and by explicit calls,
 * with a callback capturing any warning. Two tests lower the process-wide descriptor limit, so
 * they must restore it before anything else needs descriptors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/sanitizers.h"
#include "platform/errno.h"
#include "platform/strings.h"
#include "platform/tempfs.h"
#include "platform/utf8.h"
#include "platform/terminal.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {
using tessary::testing::kSanitizerBuild;
}  // namespace

TEST(TempFs, NamedFromPatternAndRemovedOnScopeExit) {
  std::string dirPath, filePath;
  {
    auto dir = TempDir::Create("tessary-zip-extract-");
    ASSERT_TRUE(dir);
    dirPath = dir->path();
    EXPECT_TRUE(strings::HasPrefix(strings::BaseName(dirPath), "tessary-zip-extract-"));
    std::ofstream(dirPath + "/inner.txt") << "data";
    auto file = TempFile::Create("tessary-extract-*.jar", dirPath);
    ASSERT_TRUE(file);
    filePath = file->path();
    // The text on either side of the star survives in the name, so the suffix still marks the file
    // as a jar.
    EXPECT_TRUE(strings::HasSuffix(filePath, ".jar"));
    EXPECT_TRUE(strings::HasPrefix(strings::BaseName(filePath), "tessary-extract-"));
  }
  // Locals are destroyed in reverse order, so the file goes before its directory; inner.txt shows
  // that a directory is removed with its contents.
  EXPECT_FALSE(fs::exists(filePath));
  EXPECT_FALSE(fs::exists(dirPath));
}

TEST(TempFs, ReleaseKeepsTheFile) {
  auto file = TempFile::Create("remote-artifact-*");
  ASSERT_TRUE(file);
  std::string p = file->release();
  EXPECT_TRUE(fs::exists(p));
  fs::remove(p);
}

TEST(TempFs, FailedRemovalIsReportedToTheWarningCallback) {
  auto dir = TempDir::Create("tessary-test-");
  ASSERT_TRUE(dir);
  fs::create_directory(dir->path() + "/locked");
  std::ofstream(dir->path() + "/locked/f") << "x";
  ::chmod((dir->path() + "/locked").c_str(), 0500);
  // Mode 0500 denies writing to the directory, which blocks unlinking f, but root bypasses that
  // check and the removal would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root can remove anything";
  std::string warned;
  dir->onRemovalFailure([&](const Error& e) { warned = e.message(); });
  std::string p = dir->path();
  dir->remove();
  EXPECT_FALSE(warned.empty());
  ::chmod((p + "/locked").c_str(), 0700);
  // This works only once the chmod above has given back write permission.
  fs::remove_all(p);
}

// A tree nested far deeper than the process may hold descriptors (as a
// hostile archive unpacks) still goes whole, files and empty directories at
// every level included.
TEST(TempFs, DeepTreeRemovedUnderASmallDescriptorLimit) {
  auto dir = TempDir::Create("tessary-test-");
  ASSERT_TRUE(dir);
  std::string root = dir->path();
  // Built through descriptors, one level at a time: the path is longer than
  // PATH_MAX long before the bottom.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each level adds 41 bytes with its slash, so 300 levels make about 12,300.
  const std::string level(40, 'd');
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(::mkdirat(fd, "empty", 0700), 0);
    int f = ::openat(fd, "file.jar", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ::close(f);
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
    int child = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(child, 0);
    ::close(fd);
    // The child becomes the next parent and the old one is already closed, so building never holds
    // more than two descriptors of its own.
    fd = child;
  }
  ::close(fd);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit drops; the hard limit stays, so an unprivileged process can raise it again
  // afterwards.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string warned;
  dir->onRemovalFailure([&](const Error& e) { warned = e.message(); });
  Status removed = dir->remove();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(warned.empty()) << warned;
  EXPECT_FALSE(fs::exists(root));
}

// With no descriptor left, the removal cannot even open the tree: no
// failure and no warning (it is done when the process ends, after the run
// that ran out has failed), and the shortage is counted and named.
TEST(TempFs, RemovalShortOfDescriptorsIsDeferredAndCounted) {
  if (kSanitizerBuild) GTEST_SKIP() << "a sanitizer's runtime misreports a process that ran out of descriptors";
  auto dir = TempDir::Create("tessary-test-");
  ASSERT_TRUE(dir);
  const std::string root = dir->path();
  ASSERT_TRUE(fs::create_directory(root + "/sub"));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  // Taken after the loop has used up the descriptors, so the count covers only what follows.
  const uint64_t mark = DescriptorShortageMark();
  std::string warned;
  dir->onRemovalFailure([&](const Error& e) { warned = e.message(); });
  Status removed = dir->remove();
  const int shortage = DescriptorShortageSince(mark);
  // Built while the lowered limit is in force, because the message quotes the current value, 64.
  const std::string text = DescriptorShortageError(EMFILE).message();
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(warned.empty()) << warned;
  EXPECT_TRUE(fs::exists(root));
  EXPECT_EQ(shortage, EMFILE);
  EXPECT_EQ(text, "too many open files (the limit is 64: raise it with ulimit -n)");
  // The code is found through the outer wrapping, and ENFILE counts as a shortage as well as
  // EMFILE; other errors give 0.
  EXPECT_EQ(DescriptorShortageIn(Error::Wrap(SystemError("open", "x", ENFILE), "outer")), ENFILE);
  EXPECT_EQ(DescriptorShortageIn(SystemError("open", "x", ENOENT)), 0);
  fs::remove_all(root);
}

TEST(Text, Utf8AndTerminalSafety) {
  EXPECT_EQ(utf8::Valid("ok\xff"), "ok\xEF\xBF\xBD");
  // A limit of 3 would keep one byte of a three-byte character, so the cut moves back to 2.
  EXPECT_EQ(utf8::TruncateAtBoundary("ab\xE2\xA0\x8B", 3), "ab");
  // The literal is split because a hex escape would otherwise take the following c as another
  // digit.
  std::string shown = terminal::Sanitize("a\x1b[31mb\xc2\x9b" "c\xff");
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  // The two-byte control character C2 9B becomes one replacement mark, while the harmless
  // remainder of the escape sequence stays as text.
  EXPECT_EQ(shown, "a\xEF\xBF\xBD[31mb\xEF\xBF\xBD" "c\xEF\xBF\xBD");
  EXPECT_EQ(terminal::Sanitize("caf\xC3\xA9 \xE2\xA0\x8B"), "caf\xC3\xA9 \xE2\xA0\x8B");
}
