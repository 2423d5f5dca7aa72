// The root's flags in the other commands, through the built binary: a flag
// that means nothing to a command is refused there and left out of its help,
// never accepted and ignored.
#include <gtest/gtest.h>

#include "support/testenv.h"

using namespace tessary::testing;

TEST(SubcommandFlags, RootFlagsThatMeanNothingAreRefused) {
  TestDir dir;
  const std::string configFile = dir.path() + "/cfg.yaml";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"version", "--token", "t"}, "flag --token does not apply to \"tessary version\""},
      {{"--token", "t", "version"}, "flag --token does not apply to \"tessary version\""},
      {{"version", "-v"}, "flag --verbose does not apply to \"tessary version\""},
      {{"config", "show", "--parent", "org"}, "flag --parent does not apply to \"tessary config show\""},
      {{"config", "init", "--config-file", configFile, "--remote-timeout", "1s"},
       "flag --remote-timeout does not apply to \"tessary config init\""},
      {{"completion", "bash", "--analysis-timeout", "1m"},
       "flag --analysis-timeout does not apply to \"tessary completion\""},
      {{"help", "-v", "version"}, "flag --verbose does not apply to \"tessary help\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = RunTessary(dir, c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: " + c.error + "\nUsage:\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(configFile), "") << "config init wrote its file despite the refused flag";

  for (const std::vector<std::string>& help :
       std::vector<std::vector<std::string>>{{"version", "--help"}, {"config", "show", "--help"}, {"help", "completion"}}) {
    auto r = RunTessary(dir, help);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("Global Flags:"), std::string::npos) << r.out;
  }
  // The check run keeps them all.
  auto root = RunTessary(dir, {"--help"});
  EXPECT_NE(root.out.find("--remote-timeout duration"), std::string::npos) << root.out;
}
