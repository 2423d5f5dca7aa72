// Bounds on what an input may cost, through the real binary: a small archive
// that would expand past a byte budget ends the run with an error naming the
// budget and its setting, prints no report and leaves nothing in TMPDIR; and
// temporary trees far deeper than the descriptor limit are removed whole.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "builders.h"
#include "platform/context.h"
#include "platform/process.h"
#include "support/testenv.h"

using namespace tessary::archivetest;
using tessary::testing::RunOptions;
using tessary::testing::RunTessary;
using tessary::testing::TestDir;

namespace {

// A ZIP holding a ZIP of two 4 MiB JARs of zeros: a few kilobytes that
// unpack to 8 MiB.
std::string ZipOfZeroBombs() {
  std::string zeros(4 << 20, '\0');
  std::string inner = ZipBuilder().add("a.jar", zeros).add("b.jar", zeros).build();
  return ZipBuilder().add("inner.zip", inner).build();
}

std::string TarWithArchive(size_t size) { return TarBuilder().add("lib/big.jar", std::string(size, 'x')).build(); }

TEST(Budgets, PastABudgetTheRunFailsNamingItsSetting) {
  TestDir dir;
  std::string bomb = dir.write("bomb.zip", ZipOfZeroBombs());
  std::string tar = dir.write("app.tar", TarWithArchive(5000));
  std::string tarInZip = dir.write("outer.zip", ZipBuilder().add("app.tar", TarWithArchive(5000)).build());
  const std::string extracted =
      "extraction budget exceeded: more than 1048576 bytes in this run (limit 1048576 bytes; raise it with "
      "--max-extracted-bytes or TESSARY_MAX_EXTRACTED_BYTES)";
  const std::string tarEntry =
      "TAR entry limit exceeded: lib/big.jar holds 5000 bytes (limit 4096 bytes; raise it with "
      "--max-tar-entry-bytes or TESSARY_MAX_TAR_ENTRY_BYTES)";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"nested ZIP past the total", {"--max-extracted-bytes", "1MiB", bomb}, {}, extracted},
           {"the total from its variable", {"-o", "json", bomb}, {{"TESSARY_MAX_EXTRACTED_BYTES", "1M"}}, extracted},
           {"TAR entry above its cap", {"--max-tar-entry-bytes", "4K", tar}, {}, tarEntry},
           {"TAR entry cap from its variable, nested", {"-d", tarInZip}, {{"TESSARY_MAX_TAR_ENTRY_BYTES", "4096"}}, tarEntry},
           {"TAR entry past the total",
            {"--max-extracted-bytes", "4KiB", tar},
            {},
            "extraction budget exceeded: more than 4096 bytes in this run (limit 4096 bytes; raise it with "
            "--max-extracted-bytes or TESSARY_MAX_EXTRACTED_BYTES)"},
           {"a value that is no size", {"--max-download-bytes", "lots", tar}, {},
            "invalid value for --max-download-bytes (or TESSARY_MAX_DOWNLOAD_BYTES): invalid byte size \"lots\""},
       }) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.env = c.env;
    auto r = RunTessary(dir, c.args, opts);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Coverage"), std::string::npos) << r.out;
    EXPECT_TRUE(dir.leftovers().empty());
  }

  // The defaults leave such inputs alone, and 0 lifts a budget.
  for (const auto& args : std::vector<std::vector<std::string>>{{bomb}, {"--max-extracted-bytes", "0", tar}}) {
    auto r = RunTessary(dir, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Verification Coverage: 0.00%"), std::string::npos) << r.out;
  }
}

// Each archive's JAR lies 300 directories down, so its extraction directory
// is deeper than the 64 descriptors the run may hold.
TEST(Bounds, DeepTemporaryTreesRemovedUnderUlimitN64) {
  TestDir dir;
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "d/";
  std::vector<std::string> args;
  for (int i = 0; i < 10; ++i)
    args.push_back(dir.write("deep" + std::to_string(i) + ".zip",
                             ZipBuilder().add(deep + "lib.jar", ZipBuilder().add("a.txt", "a").build()).build()));
  std::vector<std::string> argv = {"sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"", TESSARY_BINARY, "-o", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  tessary::ProcessOptions opts;
  opts.environment = std::vector<std::string>{"TMPDIR=" + dir.tmp(), "HOME=" + dir.path() + "/home",
                                              "PATH=/usr/bin:/bin"};
  auto run = tessary::RunProcess(tessary::Ctx::Background().withTimeout(std::chrono::seconds(120)), argv, opts);
  EXPECT_TRUE(run.ok()) << run.error.message() << run.output.err;
  EXPECT_NE(run.output.out.find("deep9.zip"), std::string::npos) << run.output.out;
  EXPECT_TRUE(dir.leftovers().empty());
}

}  // namespace
