// The configuration layers: which value wins between command line,
// environment, file and defaults (one table of cases over the real file
// reader and the real flags), and how files and texts are read.
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "platform/environment.h"
#include "support/http_server.h"
#include "support/testenv.h"

using namespace tessary;
using namespace tessary::testing;

namespace {

// Every variable the configuration reads or writes, cleared for each case.
const char* const kVariables[] = {"TESSARY_PARENT",         "TESSARY_OUTPUT",           "TESSARY_VERBOSE",
                                  "TESSARY_DETAILED",       "TESSARY_TIMEOUT",          "TESSARY_REMOTE_TIMEOUT",
                                  "TESSARY_ANALYSIS_TIMEOUT", "TESSARY_IMAGE_PULL_TIMEOUT", "JFROG_API_KEY",
                                  "CLOUDSMITH_API_KEY"};

// The flags of the root command that the configuration can fill.
std::unique_ptr<cmdline::Command> rootLikeCommand() {
  // The defaults must agree with kFlagDefaults, which holds them as printed text: the five minutes
  // of remote-timeout appear there as "5m0s". Changing one side alone makes every Precedence row
  // that leaves that flag at its default fail.
  auto cmd = std::make_unique<cmdline::Command>();
  cmd->use = "tessary";
  cmd->persistentFlags().addBool("verbose", "v", false, "");
  cmd->flags().addString("output", "o", "text", "");
  cmd->flags().addBool("detailed", "d", false, "");
  cmd->persistentFlags().addString("parent", "", "", "");
  cmd->persistentFlags().addDuration("remote-timeout", "", std::chrono::minutes(5), "");
  cmd->persistentFlags().addDuration("analysis-timeout", "", std::chrono::minutes(30), "");
  cmd->persistentFlags().addDuration("image-pull-timeout", "", std::chrono::minutes(10), "");
  return cmd;
}

// Expected text of a flag that a Precedence row doesn't mention. Precedence also loops over this
// map to decide which flags to check, so a flag added to rootLikeCommand is tested only once it
// has an entry here.
const std::map<std::string, std::string> kFlagDefaults = {
    {"parent", ""},           {"output", "text"},           {"verbose", "false"},
    {"detailed", "false"},    {"remote-timeout", "5m0s"},   {"analysis-timeout", "30m0s"},
    {"image-pull-timeout", "10m0s"},
};

// Gives each test a directory for its files and an environment without the configuration's
// variables, so settings of the machine that runs the tests can't decide a result.
class ConfigTest : public ::testing::Test {
protected:
  ConfigTest() {
    for (const char* name : kVariables) env_.unset(name);
  }

  // The candidate list of one file written with `content`.
  std::vector<std::string> fileWith(const std::string& content) { return {dir_.write("tessary.yaml", content)}; }

  TestDir dir_;
  ScopedEnv env_;
};

// Each row runs the real sequence: set variables, load the file, set command-line flags, then
// apply the configuration, and compares the flags' final text. In "the environment over the file",
// the file says timeout 60 and TESSARY_TIMEOUT says 90, so remote-timeout must read "1m30s". The
// same row turns verbose and detailed back to false, which is their default, so its want list
// leaves them out.
TEST_F(ConfigTest, Precedence) {
  const std::string full = "parent: acme\noutput: json\nverbose: true\ndetailed: true\ntimeout: 60\n";
  struct Case {
    std::string name;
    // With nullopt the row loads a path that doesn't exist, which is different from an existing
    // file with no keys.
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    // Flag names without dashes, set through the flag's own parser, so "10s" is valid for a
    // duration.
    std::map<std::string, std::string> commandLine;
    std::map<std::string, std::string> want;  // flags that differ from their defaults, and variables
  } cases[] = {
      {"defaults alone", std::nullopt, {}, {}, {}},
      {"the file over the defaults",
       full,
       {},
       {},
       {{"parent", "acme"}, {"output", "json"}, {"verbose", "true"}, {"detailed", "true"}, {"remote-timeout", "1m0s"}}},
      {"the environment over the file",
       full,
       {{"TESSARY_PARENT", "globex"},
        {"TESSARY_OUTPUT", "yaml"},
        {"TESSARY_VERBOSE", "false"},
        {"TESSARY_DETAILED", "0"},
        {"TESSARY_TIMEOUT", "90"}},
       {},
       {{"parent", "globex"}, {"output", "yaml"}, {"remote-timeout", "1m30s"}}},
      {"the command line over the environment",
       full,
       {{"TESSARY_OUTPUT", "yaml"}, {"TESSARY_TIMEOUT", "90"}},
       {{"output", "csv"}, {"verbose", "false"}, {"remote-timeout", "10s"}, {"parent", "initech"}},
       {{"parent", "initech"}, {"output", "csv"}, {"detailed", "true"}, {"remote-timeout", "10s"}}},
      {"TESSARY_PARENT needs the key in the file", std::nullopt, {{"TESSARY_PARENT", "globex"}}, {}, {}},
      {"an empty variable counts as unset", "output: json\n", {{"TESSARY_OUTPUT", ""}}, {}, {{"output", "json"}}},
      {"keys match without regard to case", "Output: yaml\nVERBOSE: True\n", {}, {},
       {{"output", "yaml"}, {"verbose", "true"}}},
      {"texts convert leniently", "timeout: \"45\"\n", {{"TESSARY_VERBOSE", "1"}, {"TESSARY_DETAILED", "T"}}, {},
       {{"remote-timeout", "45s"}, {"verbose", "true"}, {"detailed", "true"}}},
      {"the configured timeout hides TESSARY_REMOTE_TIMEOUT", std::nullopt, {{"TESSARY_REMOTE_TIMEOUT", "2m"}}, {}, {}},
      {"a timeout of 0 lets TESSARY_REMOTE_TIMEOUT apply", "timeout: 0\n", {{"TESSARY_REMOTE_TIMEOUT", "2m"}}, {},
       {{"remote-timeout", "2m0s"}}},
      {"a negative timeout too", "timeout: -5\n", {{"TESSARY_REMOTE_TIMEOUT", "2m"}}, {}, {{"remote-timeout", "2m0s"}}},
      {"TESSARY_TIMEOUT=0 over the file's timeout", "timeout: 60\n",
       {{"TESSARY_TIMEOUT", "0"}, {"TESSARY_REMOTE_TIMEOUT", "2m"}}, {}, {{"remote-timeout", "2m0s"}}},
      {"a timeout of 0 and no variable keep the flag default", "timeout: 0\n", {}, {}, {}},
      {"time-limit variables fill flags the user did not set", std::nullopt,
       {{"TESSARY_ANALYSIS_TIMEOUT", "2h"}, {"TESSARY_IMAGE_PULL_TIMEOUT", "1m"}}, {},
       {{"analysis-timeout", "2h0m0s"}, {"image-pull-timeout", "1m0s"}}},
      {"the command line over time-limit variables", std::nullopt,
       {{"TESSARY_ANALYSIS_TIMEOUT", "2h"}, {"TESSARY_IMAGE_PULL_TIMEOUT", "soon"}}, {{"analysis-timeout", "1m"}},
       {{"analysis-timeout", "1m0s"}}},
      {"API keys from the file fill unset variables",
       "auth:\n  jfrog_api_key: jf-key\n  cloudsmith_api_key: cs-key\n",
       {{"CLOUDSMITH_API_KEY", ""}},
       {},
       {{"JFROG_API_KEY", "jf-key"}, {"CLOUDSMITH_API_KEY", "cs-key"}}},
      {"API keys in the environment win", "auth:\n  jfrog_api_key: jf-key\n", {{"JFROG_API_KEY", "env-key"}}, {},
       {{"JFROG_API_KEY", "env-key"}, {"CLOUDSMITH_API_KEY", ""}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables are cleared again for each row because ApplyConfig can write to the
    // environment: an API key taken from one row's file would otherwise look like a key the user
    // had set in the next row.
    ScopedEnv env;
    for (const char* name : kVariables) env.unset(name);
    for (const auto& [name, value] : c.env) env.set(name, value);
    // Nothing writes none.yaml, so a row without a file loads the defaults, and that must succeed
    // rather than report an unreadable file.
    std::vector<std::string> candidates = {dir_.path() + "/none.yaml"};
    if (c.file) candidates = fileWith(*c.file);

    auto cfg = config::LoadConfigFrom(candidates);
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto cmd = rootLikeCommand();
    // Flags are set before ApplyConfig, as a parsed command line would be. The order matters:
    // ApplyConfig has to find them already changed in order to leave them alone.
    for (const auto& [flag, value] : c.commandLine) ASSERT_TRUE(cmd->flag(flag)->set(value));
    ASSERT_TRUE(config::ApplyConfig(*cfg, *cmd));

    for (const auto& [flag, fallback] : kFlagDefaults) {
      // A flag not listed in want must still have its default, so a row also fails when the
      // configuration touches a flag it shouldn't.
      auto want = c.want.count(flag) ? c.want.at(flag) : fallback;
      EXPECT_EQ(cmd->flag(flag)->valueText(), want) << flag;
    }
    // The keys end up in environment variables, not flags, so they are read back from there. They
    // are compared only if the row names them; an expected "" means that no key was filled in.
    for (const char* name : {"JFROG_API_KEY", "CLOUDSMITH_API_KEY"}) {
      if (c.want.count(name)) {
        EXPECT_EQ(environment::Get(name), c.want.at(name)) << name;
      }
    }
  }
}

// Explains two Precedence rows: the default timeout is written to remote-timeout as if the user
// had set it, so TESSARY_REMOTE_TIMEOUT has no effect until the timeout is 0 or negative.
TEST_F(ConfigTest, TheConfiguredTimeoutMarksTheFlagAsSet) {
  auto cfg = config::LoadConfigFrom({dir_.path() + "/none.yaml"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Timeout, 300);
  auto cmd = rootLikeCommand();
  ASSERT_TRUE(config::ApplyConfig(*cfg, *cmd));
  // The value can't show that the flag was written, because 300 seconds equals the flag's own
  // default of five minutes. Only the changed mark tells the two apart.
  EXPECT_TRUE(cmd->flag("remote-timeout")->changed());
  // An empty parent, like a false verbose, is not written to its flag, so later code can still see
  // that the user gave none.
  EXPECT_FALSE(cmd->flag("parent")->changed());
  EXPECT_FALSE(cmd->flag("verbose")->changed()) << "false leaves the flag alone";
}

// A candidate that exists but can't be used must stop the load with an error; it may not be
// skipped or replaced by defaults. The rows cover two stages, reading the file and converting its
// values, and each stage has its own form of message.
TEST_F(ConfigTest, UnreadableAndMistypedConfigurations) {
  // A directory with a configuration file's name: it exists, so it is chosen as the candidate, and
  // then fails because it isn't a regular file.
  std::filesystem::create_directories(dir_.path() + "/dir.yaml");
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: the candidate is a directory
    std::map<std::string, std::string> env;
    std::string error;  // after "error reading config file <path>: " or as the whole text
  } cases[] = {
      {"malformed YAML", "verbose: [\n", {}, "yaml: line 2, column 1: end of sequence flow not found"},
      {"a list at the top", "- a\n- b\n", {}, "the file is not a mapping of keys"},
      {"a directory", std::nullopt, {}, "not a regular file"},
      {"a word for a boolean", "verbose: maybe\n", {},
       "error unmarshaling config: cannot parse 'verbose' as bool: \"maybe\" is neither true nor false"},
      {"a fraction of seconds", "timeout: 1.5\n", {},
       "error unmarshaling config: cannot parse 'timeout' as int: \"1.5\" is not a whole number in range"},
      {"a bad variable", "", {{"TESSARY_TIMEOUT", "soon"}},
       "error unmarshaling config: cannot parse 'timeout' as int: \"soon\" is not a whole number in range"},
      {"a list for a value", "output: [json]\n", {},
       "error unmarshaling config: 'output' expected a single value, got a list"},
      {"auth not a mapping", "auth: secret\n", {}, "error unmarshaling config: 'auth' is not a mapping of keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's variables are set through an object that lives for this row only, so
    // TESSARY_TIMEOUT=soon belongs to the one case that needs it.
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    std::string path = c.file ? dir_.write("case.yaml", *c.file) : dir_.path() + "/dir.yaml";
    auto cfg = config::LoadConfigFrom({path});
    ASSERT_FALSE(cfg);
    std::string message = cfg.error().message();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // Conversion errors are compared whole and carry no path, since the bad value may come from a
    // variable, as with "soon".
    if (c.error.rfind("error unmarshaling", 0) == 0) {
      EXPECT_EQ(message, c.error);
    } else {
      // Reading errors must begin with the path of the file. The rest need only contain the
      // expected text, which leaves room for other words around the parser's own message.
      EXPECT_EQ(message.rfind("error reading config file " + path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
  }
}

// Candidates are tried in order: a.yaml doesn't exist and is passed over, b.yaml is read, and
// c.yaml is ignored. Files are not merged, so parent is "second" and nothing comes from the third.
TEST_F(ConfigTest, FirstExistingCandidateIsReadAndRemembered) {
  std::string second = dir_.write("b.yaml", "parent: second\nauth:\n  jfrog_api_key: k\n  Other_Key: \n");
  std::string third = dir_.write("c.yaml", "parent: third\n");
  auto cfg = config::LoadConfigFrom({dir_.path() + "/a.yaml", second, third});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Parent, "second");
  // The path is kept outside the returned configuration, so it is checked here, before the next
  // load in this test.
  EXPECT_EQ(config::ConfigFileInUse(), second);
  // Keys under auth are lowered, so Other_Key becomes "other_key", and a key with no value is kept
  // with an empty text instead of being dropped.
  EXPECT_EQ(cfg->Auth, (std::map<std::string, std::string>{{"jfrog_api_key", "k"}, {"other_key", ""}}));

  // A file with nothing but a comment holds no mapping at all, yet it counts as an empty
  // configuration and gives the defaults. A list at the top, by contrast, is an error.
  auto empty = config::LoadConfigFrom({dir_.write("empty.yaml", "# only a comment\n")});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Output, "text");
  EXPECT_EQ(empty->Timeout, 300);
}

TEST_F(ConfigTest, CandidatesAndDefaults) {
  // The order is the search order: the two places under the home directory, then the working
  // directory, then the system-wide file.
  EXPECT_EQ(config::CandidateFiles("/home/u"),
            (std::vector<std::string>{"/home/u/.config/tessary/tessary.yaml", "/home/u/.tessary/tessary.yaml",
                                      ".tessary.yaml", "/etc/tessary/tessary.yaml"}));
  // Without a home directory its two candidates are left out, rather than becoming paths that
  // start at the root, such as "/.config/tessary/tessary.yaml".
  EXPECT_EQ(config::CandidateFiles(""), (std::vector<std::string>{".tessary.yaml", "/etc/tessary/tessary.yaml"}));

  // Set on purpose to a value other than the default, so the check on Output would fail if
  // DefaultConfig read the environment.
  env_.set("TESSARY_OUTPUT", "json");
  auto defaults = config::DefaultConfig();
  EXPECT_EQ(defaults.Output, "text") << "the defaults alone, without the environment";
  EXPECT_EQ(defaults.Timeout, 300);
  EXPECT_FALSE(defaults.Verbose);
  EXPECT_EQ(defaults.Parent, "");
}

}  // namespace
