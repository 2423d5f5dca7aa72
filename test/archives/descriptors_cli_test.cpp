// A low descriptor limit (ulimit -n) through the real binary: the run fits
// its work to the limit and reports everything, or fails naming the limit;
// never a smaller report with status 0, never a temporary file left behind.
// Root ignores the limit, so as root the binary runs as an unprivileged user.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "support/sanitizers.h"
#include "builders.h"
#include "support/testenv.h"
#include "platform/gcc_string_warnings.h"

namespace fs = std::filesystem;
using namespace tessary::archivetest;
using tessary::testing::RunOptions;
using tessary::testing::RunOutput;
using tessary::testing::RunTessary;
using tessary::testing::TestDir;

namespace {

using tessary::testing::kSanitizerBuild;

// `width` stored ZIPs in every ZIP, `levels` deep: 8 and 4 give 4,680 nested
// archives, far more than any limit here has descriptors.
std::string FanOutZip(int width, int levels) {
  std::string data = ZipBuilder().add("leaf.txt", "leaf\n").build();
  for (int level = 0; level < levels; ++level) {
    ZipBuilder zip;
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    for (int i = 0; i < width; ++i) zip.add("l" + std::to_string(level) + "-" + std::to_string(i) + ".zip", data, kStored);
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    data = zip.build();
  }
  return data;
}

class DescriptorLimit : public ::testing::Test {
protected:
  void SetUp() override {
    zip_ = dir_.write("fan-out.zip", FanOutZip(8, 4));
    if (::geteuid() != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "running as root and there is no user \"nobody\" to run the binary under a limit";
    asUser_ = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
               "--clear-groups", "--"};
    // The unprivileged user reads the fixture, its home and writes the temporary directory.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_.tmp(), fs::perms::all | fs::perms::sticky_bit);
    RunOutput probe = run(1024, {"version"});
    if (probe.exitCode != 0)
      GTEST_SKIP() << "the binary cannot be run as user \"nobody\" here (setpriv, or a directory it cannot enter): "
                   << probe.err;
  }

  RunOutput run(int limit, const std::vector<std::string>& args, RunOptions opts = {}) {
    opts.launcher = asUser_;
    for (const char* part : {"/bin/sh", "-c"}) opts.launcher.push_back(part);
    opts.launcher.push_back("ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"");
    return RunTessary(dir_, args, opts);
  }

  TestDir dir_;
  std::string zip_;
  std::vector<std::string> asUser_;
};

TEST_F(DescriptorLimit, LowLimitsGiveTheWholeReport) {
  // The detailed text report names every nested archive by its location, the
  // same on every run: a run that left one out differs.
  const std::vector<std::string> args = {"--progress=false", "-d", zip_};
  RunOutput unlimited = run(1024, args);
  ASSERT_EQ(unlimited.exitCode, 0) << unlimited.err;
  ASSERT_NE(unlimited.out.find("fan-out.zip!/l3-7.zip!/l2-7.zip!/l1-7.zip!/l0-7.zip"), std::string::npos)
      << unlimited.out.substr(0, 2000);
  for (int limit : {64, 20, 12}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    RunOutput limited = run(limit, args);
    EXPECT_EQ(limited.exitCode, 0) << limited.err;
    EXPECT_EQ(limited.out.size(), unlimited.out.size());
    EXPECT_TRUE(limited.out == unlimited.out) << "the report differs from the unlimited run's";
    EXPECT_TRUE(dir_.leftovers().empty());
  }
}

TEST_F(DescriptorLimit, RunningOutFailsTheRunNamingTheLimit) {
  if (kSanitizerBuild) GTEST_SKIP() << "a sanitizer's runtime misreports a process that ran out of descriptors";
  // More workers than the limit has room for, asked for explicitly: the run
  // meets EMFILE somewhere and must not count it as one archive's failure.
  RunOptions manyWorkers;
  manyWorkers.env["TESSARY_WORKER_THREADS"] = "16";
  RunOutput out = run(12, {"--progress=false", "-d", "-o", "json", zip_}, manyWorkers);
  EXPECT_EQ(out.exitCode, 1) << out.err;
  EXPECT_EQ(out.out, "");
  EXPECT_NE(out.err.find("too many open files (the limit is 12: raise it with ulimit -n)"), std::string::npos)
      << out.err;
  EXPECT_TRUE(dir_.leftovers().empty());
}

}  // namespace
