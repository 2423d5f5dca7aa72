// The quick start's installed environment: its script rebuilds exactly the
// committed tree, and the analysis verifies some of its packages and says by
// what evidence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/context.h"
#include "platform/process.h"
#include "support/testenv.h"

namespace tessary::python {
namespace {

using ::testing::HasSubstr;

TEST(QuickStartEnvironment, RebuiltByItsScriptAndPartlyVerified) {
  testing::TestDir dir;
  const std::string source = TESSARY_SOURCE_DIR;
  auto ctx = Ctx::Background().withTimeout(std::chrono::seconds(60));
  auto made = RunProcess(ctx, {source + "/examples/make-python-env", dir.path() + "/venv"}, {});
  ASSERT_TRUE(made.ok()) << made.error.message() << made.output.err;
  auto diff = RunProcess(ctx, {"diff", "-r", dir.path() + "/venv", source + "/examples/venv"}, {});
  EXPECT_TRUE(diff.ok()) << "examples/venv differs from what examples/make-python-env writes:\n" << diff.output.out;

  auto run = testing::RunTessary(dir, {"-d", source + "/examples/venv"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("✅ Verified (40.0% - 2/5 packages):\n  📋 Per-Package SBOMs (2 packages):\n"));
  EXPECT_THAT(run.out, HasSubstr("❌ Unverified (60.0% - 3/5 packages):\n"));
  EXPECT_THAT(run.out, HasSubstr("Details: Python packages: 2 of 5 packages verified via per-package SBOMs (40.0%)"));
  EXPECT_THAT(run.out, HasSubstr("sbom (local): Package verified via SBOM field 'supplier' (matched: 'orvane, inc')"));
}

}  // namespace
}  // namespace tessary::python
