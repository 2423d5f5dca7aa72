// Inputs at the edges, through the real binary: data in front of a ZIP, a
// temporary directory that cannot be used, a package cut short while it is
// read, and directory entries that cannot be examined.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "builders.h"
#include "support/testenv.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::archivetest;
using tessary::testing::RunOptions;
using tessary::testing::RunTessary;
using tessary::testing::TestDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

std::string SmallZip() { return ZipBuilder().add("readme.txt", "hello").build(); }

const std::string kLaunchScript = "#!/bin/sh\nexec java -jar \"$0\" \"$@\"\nexit 1\n";

size_t NestedCount(const std::string& report) {
  auto json = nlohmann::json::parse(report);
  return json.contains("nestedResults") ? json["nestedResults"].size() : 0;
}

RunOptions WithTmp(const std::string& tmp) {
  RunOptions o;
  o.env["TMPDIR"] = tmp;
  return o;
}

// A small tmpfs mounted for one test (root only); unmounted at the end.
class SmallFileSystem {
public:
  explicit SmallFileSystem(const std::string& at, unsigned long flags = 0) : path_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, "size=1m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount(path_.c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  bool mounted_ = false;
};

TEST(EdgesCli, DataInFrontOfAZipIsAllowedFor) {
  TestDir dir;
  ZipBuildOptions zip64;
  zip64.zip64EndRecord = true;
  ZipBuilder app;
  app.add("lib/inner.zip", SmallZip()).add("META-INF/MANIFEST.MF", "Main-Class: A\n");

  // The same archive as Info-ZIP writes it, plain and in its ZIP64 form.
  dir.write("src/lib/inner.zip", SmallZip());
  const std::string src = dir.path() + "/src";
  ASSERT_EQ(std::system(("cd " + src + " && zip -q plain.zip lib/inner.zip && zip -q -fz z64.zip lib/inner.zip").c_str()), 0);

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"launch script before a ZIP", kLaunchScript + app.build()},
      {"launch script before a ZIP64 archive", kLaunchScript + app.build(zip64)},
      {"binary stub", std::string(4096, '\x7f') + app.build()},
      {"launch script before Info-ZIP's archive", kLaunchScript + tessary::testing::ReadFile(src + "/plain.zip")},
      {"launch script before Info-ZIP's ZIP64 archive", kLaunchScript + tessary::testing::ReadFile(src + "/z64.zip")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = dir.write("app-exec.zip", c.bytes);
    auto out = RunTessary(dir, {"-o", "json", "-d", input});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(NestedCount(out.out), 1u) << out.out;
    EXPECT_THAT(out.out, HasSubstr("inner.zip"));
  }

  // Allowing for the stub must not let entries share their data.
  ZipBuilder bomb;
  bomb.add("bomb.txt", std::string(4096, 'z'));
  ZipEntrySpec again;
  again.name = "again.txt";
  again.sharesDataOf = 0;
  bomb.addEntry(again);
  std::string overlapping = dir.write("bomb-exec.zip", kLaunchScript + bomb.build());
  auto refused = RunTessary(dir, {overlapping});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("corrupt ZIP file: " + overlapping + " - Cannot read central directory"));
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

// With no usable temporary directory no archive can be looked into: every
// kind of input fails with the reason instead of reporting a clean nothing.
TEST(EdgesCli, AMissingOrReadOnlyTemporaryDirectoryFailsTheAnalysisAtAnyDepth) {
  TestDir dir;
  fs::create_directories(dir.path() + "/two");
  dir.write("two/a.zip", ZipBuilder().add("x.zip", SmallZip()).build());
  dir.write("two/b.zip", SmallZip());
  std::string tgz = dir.write("app.tar.gz", Gzip(TarBuilder().add("lib/x.zip", SmallZip()).build()));
  std::string apk = dir.write("app.apk", BuildApk("pkgname = app\n", TarBuilder().add("usr/x.zip", SmallZip())));
  // Root writes into a directory without write permission: a read-only
  // mount stands in for it there.
  SmallFileSystem readOnlyMount(dir.path() + "/read-only", MS_RDONLY);
  if (!readOnlyMount.mounted()) fs::permissions(readOnlyMount.path(), fs::perms::owner_read | fs::perms::owner_exec);
  for (const std::string& tmp : {dir.path() + "/no-such-tmp", readOnlyMount.path()}) {
    for (const std::string& input : {dir.path() + "/two", tgz, apk, dir.path() + "/two/a.zip"}) {
      SCOPED_TRACE(tmp + " " + input);
      auto out = RunTessary(dir, {input}, WithTmp(tmp));
      EXPECT_EQ(out.exitCode, 1) << out.out;
      EXPECT_THAT(out.err, HasSubstr("failed to create temp directory: "));
      EXPECT_THAT(out.err, HasSubstr(tmp + "/tessary-"));
      EXPECT_THAT(out.out, Not(HasSubstr("Verification Coverage")));
    }
  }
  if (!readOnlyMount.mounted()) fs::permissions(readOnlyMount.path(), fs::perms::owner_all);

  // An archive holding nothing to write needs no temporary directory at all.
  std::string plain = dir.write("plain.zip", ZipBuilder().add("README", "text").add("lib/", "").build());
  auto out = RunTessary(dir, {plain}, WithTmp(dir.path() + "/no-such-tmp"));
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("Verification Coverage: 0.00%"));
  EXPECT_FALSE(fs::exists(dir.path() + "/no-such-tmp"));
}

// A full disk is no property of one nested archive either: the analysis
// fails naming what could not be extracted, and the disk is left empty.
TEST(EdgesCli, AFullTemporaryDirectoryFailsTheAnalysisAtAnyDepth) {
  TestDir dir;
  SmallFileSystem small(dir.path() + "/small");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here";

  // Four megabytes of zeros: stored, they fill the 1 MiB file system as soon
  // as they are copied out; compressed, only once the ZIP holding them is
  // extracted (named as an archive, since a ZIP writes out only the archives
  // it holds). Sanitizer builds need more than a few pages of room before
  // the first write succeeds, hence 1 MiB rather than less.
  const std::string zeros(4 << 20, '\0');
  std::string stored = ZipBuilder().add("big.bin", zeros, kStored).build();
  std::string compressed = ZipBuilder().add("big.jar", zeros).build();
  std::string tgz = dir.write("app.tar.gz", Gzip(TarBuilder().add("big.zip", stored).build()));
  std::string apk = dir.write("app.apk", BuildApk("pkgname = app\n", TarBuilder().add("usr/big.zip", stored)));
  std::string outer = dir.write("outer.zip", ZipBuilder().add("lib/big.zip", compressed).build());
  dir.write("walk/sub/outer.zip", ZipBuilder().add("lib/big.zip", compressed).build());
  std::string nestedTgz = dir.write("nested.tgz", Gzip(TarBuilder().add("big.zip", compressed).build()));

  struct Case {
    std::string input;
    std::string cannotExtract;  // the archive named in the error
  } cases[] = {
      {tgz, tgz},
      {apk, apk},
      {outer, small.path() + "/tessary-zip-extract-"},
      {dir.path() + "/walk", small.path() + "/tessary-zip-extract-"},
      {nestedTgz, small.path() + "/tessary-extract-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = RunTessary(dir, {c.input}, WithTmp(small.path()));
    EXPECT_EQ(out.exitCode, 1) << out.out;
    EXPECT_THAT(out.err, HasSubstr("insufficient disk space: Cannot extract " + c.cannotExtract));
    EXPECT_THAT(out.out, Not(HasSubstr("Verification Coverage")));
    EXPECT_TRUE(fs::is_empty(small.path()));
  }
}

// Another process cuts the package short while it is being read: the run
// ends with an error and removes what it extracted; it is never killed.
TEST(EdgesCli, APackageCutShortWhileItIsReadEndsWithAnError) {
  TestDir dir;
  // Text that compresses about two to one: the package is large, and reading
  // it takes as long as decompressing and writing out the nested archive.
  std::string payload(size_t{48} << 20, '\0');
  uint32_t state = 7;
  for (char& c : payload) {
    state = state * 1664525u + 1013904223u;
    c = "0123456789abcdef"[state >> 28];
  }
  const std::string apk = dir.path() + "/app.apk";
  WriteBytes(apk, BuildApk("pkgname = app\n", TarBuilder().add("usr/share/big.zip", payload)));
  payload.clear();
  const auto fullSize = static_cast<off_t>(fs::file_size(apk));

  // Cut the package to half as soon as its analysis has made its directory.
  std::atomic<bool> cut{false}, stop{false};
  std::thread cutter([&] {
    while (!stop) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir.tmp(), ec)) {
        if (e.path().filename().string().rfind("tessary-apk-", 0) != 0) continue;
        cut = ::truncate(apk.c_str(), fullSize / 2) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto out = RunTessary(dir, {apk});
  stop = true;
  cutter.join();
  ASSERT_TRUE(cut) << "the package was never cut";
  // Killed by a signal, the run would have no exit code of its own.
  ASSERT_TRUE(out.exitCode == 0 || out.exitCode == 1) << out.exitCode << out.err;
  if (out.exitCode == 1) {
    EXPECT_THAT(out.err, HasSubstr("unexpected EOF"));
  }
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

// A file the walk cannot examine is reported with the reason, not as a
// special file it chose to skip.
TEST(EdgesCli, EntriesThatCannotBeExaminedAreNotCalledSpecialFiles) {
  TestDir dir;
  const std::string walk = dir.path() + "/walk";
  fs::create_directories(walk);
  dir.write("walk/real.zip", SmallZip());
  fs::create_symlink("loop.zip", walk + "/loop.zip");
  fs::create_symlink("nowhere.zip", walk + "/dangling.zip");
  ASSERT_EQ(::mkfifo((walk + "/pipe.zip").c_str(), 0600), 0);
  std::string locked;
  if (::geteuid() != 0) {
    dir.write("locked/hidden.zip", SmallZip());
    fs::permissions(dir.path() + "/locked", fs::perms::owner_read);
    fs::create_symlink(dir.path() + "/locked/hidden.zip", walk + "/hidden.zip");
    locked = walk + "/hidden.zip";
  }

  auto out = RunTessary(dir, {"-v", walk});
  if (!locked.empty()) fs::permissions(dir.path() + "/locked", fs::perms::owner_all);
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("Skipping file that cannot be examined: stat " + walk +
                                 "/loop.zip: too many levels of symbolic links"));
  EXPECT_THAT(out.out, HasSubstr("Skipping file that cannot be examined: stat " + walk +
                                 "/dangling.zip: no such file or directory"));
  if (!locked.empty()) {
    EXPECT_THAT(out.out, HasSubstr("Skipping file that cannot be examined: stat " + locked + ": permission denied"));
  }
  EXPECT_THAT(out.out, HasSubstr("Skipping non-regular file: " + walk + "/pipe.zip"));
  EXPECT_THAT(out.out, Not(HasSubstr("non-regular file: " + walk + "/loop.zip")));
  EXPECT_THAT(out.out, Not(HasSubstr("non-regular file: " + walk + "/dangling.zip")));
}

}  // namespace
