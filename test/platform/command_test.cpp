#include "platform/command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tessary;
using namespace tessary::cmdline;

namespace {

// A tree shaped like the program's: a root taking paths, with a persistent
// bool, local bool, string and duration flags, and one subcommand.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>();
  // Not owning: it points to the command held by root and is valid only as long as root is.
  Command* sub = nullptr;
  std::string ran;  // "root" or "version"
  Command::Args args;

  // The run callbacks capture this, so a Tree has to stay where it was built. Moving it would
  // leave them writing to the old object.
  Tree() {
    root->use = "tool [path...]";
    root->persistentFlags().addBool("verbose", "v", false, "verbose");
    // This flag and those after it are local to the root, unlike verbose. That is why "version -o
    // json" is rejected as an unknown shorthand.
    root->flags().addBool("detailed", "d", false, "detailed");
    root->flags().addString("output", "o", "text", "format");
    root->flags().addBool("progress", "", true, "spinner");
    root->flags().addDuration("timeout", "", std::chrono::minutes(5), "limit");
    root->run = [this](Command&, const Command::Args& a) -> Status {
      ran = "root";
      args = a;
      return {};
    };
    auto version = std::make_unique<Command>();
    version->use = "version";
    version->run = [this](Command&, const Command::Args& a) -> Status {
      ran = "version";
      args = a;
      return {};
    };
    // The tree takes ownership and version is empty afterwards, so the pointer is taken from the
    // returned reference.
    sub = &root->addCommand(std::move(version));
  }

  // Looks the flag up on the root, also when the subcommand ran. The name must be one registered
  // there, as the result is used unchecked.
  std::string value(const char* name) const { return root->flag(name)->valueText(); }
};

// One command line and its outcome. When error is set, the expected arguments and flag values are
// not compared and stay empty in the table.
struct ParseCase {
  const char* name;
  std::vector<std::string> argv;
  std::string ran;                    // "" when parsing fails
  std::vector<std::string> args;
  std::string verbose, detailed, output, progress;
  std::string error;                  // first line on standard error when parsing fails
};

TEST(CommandParse, Rules) {
  // In a cluster the letters are read from left to right until one takes a value: "-dvo yaml" sets
  // d and v, then o takes the next word. A bool takes a value only through "=", so in "--progress
  // false" the word false becomes a path. In "-o version a.zip" the word version is used up as the
  // value of o and no longer selects the subcommand.
  const ParseCase cases[] = {
      {"shorthand cluster", {"-dv", "a.zip"}, "root", {"a.zip"}, "true", "true", "text", "true", ""},
      {"shorthand with =", {"-o=json", "a.zip"}, "root", {"a.zip"}, "false", "false", "json", "true", ""},
      {"shorthand glued value", {"-ojson", "a.zip"}, "root", {"a.zip"}, "false", "false", "json", "true", ""},
      {"shorthand separate value", {"-o", "json", "a.zip"}, "root", {"a.zip"}, "false", "false", "json", "true", ""},
      {"cluster ending in a value flag", {"-dvo", "yaml", "a.zip"}, "root", {"a.zip"}, "true", "true", "yaml", "true",
       ""},
      {"long with =", {"--output=json", "a.zip"}, "root", {"a.zip"}, "false", "false", "json", "true", ""},
      {"long separate value", {"--output", "csv", "a.zip"}, "root", {"a.zip"}, "false", "false", "csv", "true", ""},
      {"flags after paths", {"a.zip", "-v", "b.zip", "--output=json"}, "root", {"a.zip", "b.zip"}, "true", "false",
       "json", "true", ""},
      {"double dash ends flags", {"-d", "--", "-v", "--output=json"}, "root", {"-v", "--output=json"}, "false",
       "true", "text", "true", ""},
      {"bool flag set false", {"--progress=false", "a.zip"}, "root", {"a.zip"}, "false", "false", "text", "false",
       ""},
      {"bool flag takes no separate value", {"--progress", "false"}, "root", {"false"}, "false", "false", "text",
       "true", ""},
      {"shorthand bool with =", {"-d=false", "-v=1", "a.zip"}, "root", {"a.zip"}, "true", "false", "text", "true",
       ""},
      {"subcommand", {"version"}, "version", {}, "false", "false", "text", "true", ""},
      {"persistent flag before subcommand", {"-v", "version", "x"}, "version", {"x"}, "true", "false", "text", "true",
       ""},
      {"only the first word names a subcommand", {"a.zip", "version"}, "root", {"a.zip", "version"}, "false", "false",
       "text", "true", ""},
      {"value of a flag is not a subcommand", {"-o", "version", "a.zip"}, "root", {"a.zip"}, "false", "false",
       "version", "true", ""},
      {"unknown long flag", {"--bogus", "a.zip"}, "", {}, "", "", "", "", "Error: unknown flag: --bogus"},
      {"unknown shorthand", {"-dx", "a.zip"}, "", {}, "", "", "", "", "Error: unknown shorthand flag: 'x' in -dx"},
      {"local flag of the root on a subcommand", {"version", "-o", "json"}, "", {}, "", "", "", "",
       "Error: unknown shorthand flag: 'o' in -o"},
      {"missing value", {"a.zip", "--output"}, "", {}, "", "", "", "", "Error: flag needs an argument: --output"},
      {"missing shorthand value", {"-o"}, "", {}, "", "", "", "", "Error: flag needs an argument: 'o' in -o"},
      {"bad bool", {"--progress=maybe"}, "", {}, "", "", "", "",
       "Error: invalid argument \"maybe\" for \"--progress\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax"},
      {"bad duration", {"--timeout=soon"}, "", {}, "", "", "", "",
       "Error: invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The argument list starts with the first real argument, with no program name in front. Both
    // streams are captured around this call alone.
    int status = t.root->execute(Ctx::Background(), c.argv);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Holds for the failing cases too: errors go to standard error only.
    EXPECT_EQ(out, "");
    if (!c.error.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(t.ran, "");
      // Compares the first line only, so whatever follows the error is left open. Without a
      // newline, find returns npos and the whole text is compared.
      EXPECT_EQ(err.substr(0, err.find('\n')), c.error);
      continue;
    }
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(t.ran, c.ran);
    EXPECT_EQ(t.args, c.args);
    EXPECT_EQ(t.value("verbose"), c.verbose);
    EXPECT_EQ(t.value("detailed"), c.detailed);
    EXPECT_EQ(t.value("output"), c.output);
    EXPECT_EQ(t.value("progress"), c.progress);
  }
}

TEST(CommandParse, ChangedMarksOnlyFlagsGiven) {
  Tree t;
  ASSERT_EQ(t.root->execute(Ctx::Background(), {"-o", "text", "a.zip"}), 0);
  EXPECT_TRUE(t.root->flag("output")->changed()) << "given, even with the default value";
  EXPECT_FALSE(t.root->flag("timeout")->changed());
  // The default of std::chrono::minutes(5), untouched by the command line, reads back in this
  // form.
  EXPECT_EQ(t.value("timeout"), "5m0s");
}

TEST(CommandParse, RequiredFlagsAreCheckedAfterTheArgumentsAndBeforeTheHooks) {
  Tree t;
  bool hookRan = false;
  // Set on the root, yet it has to fire when the subcommand runs.
  t.root->persistentPreRun = [&](Command&) -> Status {
    hookRan = true;
    return {};
  };
  t.sub->flags().addString("zeta", "", "", "z");
  t.sub->flags().addString("alpha", "a", "", "a");
  ASSERT_TRUE(t.sub->flags().markRequired("zeta"));
  ASSERT_TRUE(t.sub->flags().markRequired("alpha"));
  EXPECT_EQ(t.sub->flags().markRequired("nope").error().message(), "no such flag -nope");

  EXPECT_EQ(t.root->execute(Ctx::Background(), {"version"}), 1);
  // The shorthand satisfies alpha, but zeta is still missing, so one required flag out of two is
  // not enough.
  EXPECT_EQ(t.root->execute(Ctx::Background(), {"version", "-a", "x"}), 1);
  EXPECT_FALSE(hookRan);
  EXPECT_EQ(t.ran, "");
  // Given with an empty value still counts as given.
  EXPECT_EQ(t.root->execute(Ctx::Background(), {"version", "-a", "x", "--zeta="}), 0);
  EXPECT_TRUE(hookRan);
  EXPECT_EQ(t.ran, "version");
}

// A reader of a command's options looks its flags up strictly: a flag
// renamed in the tree fails loudly instead of reading as a default.
TEST(CommandFlags, ReadingAFlagTheCommandDoesNotTakeFails) {
  Tree t;
  t.root->persistentFlags().addString("token", "", "", "secret");
  t.sub->inheritOnly({"verbose"});
  ASSERT_EQ(t.root->execute(Ctx::Background(), {"a.zip"}), 0);
  EXPECT_EQ(t.root->getString("output").value(), "text") << "unset: the declared default";
  EXPECT_EQ(t.root->getBool("progress").value(), true);
  EXPECT_EQ(t.root->getDuration("timeout").value(), std::chrono::minutes(5));
  EXPECT_TRUE(t.sub->getBool("verbose").has_value()) << "inherited";
  ASSERT_TRUE(t.root->definedFlag("output").has_value());
  EXPECT_EQ(t.root->definedFlag("output").value()->name(), "output");

  struct Case {
    const char* name;
    Expected<std::string> read;
    const char* error;
  };
  auto asText = [](auto e) -> Expected<std::string> {
    if (!e) return Fail(e.error());
    return std::string("read");
  };
  const Case cases[] = {
      {"not defined", asText(t.root->getString("outputs")), "flag accessed but not defined: outputs"},
      {"another type", asText(t.root->getBool("output")), "flag accessed but not defined: output"},
      {"duration read as a string", asText(t.root->getString("timeout")), "flag accessed but not defined: timeout"},
      {"a root's local flag on a subcommand", asText(t.sub->getString("output")),
       "flag accessed but not defined: output"},
      {"a persistent flag not inherited", asText(t.sub->definedFlag("token")),
       "flag accessed but not defined: token"},
      {"strict look-up", asText(t.root->definedFlag("colour")), "flag accessed but not defined: colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.read.has_value());
    EXPECT_EQ(c.read.error().message(), c.error);
  }
}

}  // namespace
