// Shell completion through the real shells: the scripts `tessary completion`
// prints are loaded into bash, zsh and fish, and what each shell offers for a
// partly typed command line must be what the command line accepts there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include "platform/context.h"
#include "platform/process.h"
#include "support/testenv.h"

using namespace tessary::testing;

namespace {

using Candidates = std::set<std::string>;

const std::string kHarnesses = std::string(TESSARY_SOURCE_DIR) + "/test/cli/shells/";

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// This process's environment with HOME and the XDG folders moved into the
// test's directory, so no user configuration of the shells takes part.
std::vector<std::string> shellEnvironment(const TestDir& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!startsWith(entry, "HOME=") && !startsWith(entry, "XDG_")) env.push_back(entry);
  }
  env.push_back("HOME=" + dir.path() + "/home");
  env.push_back("XDG_CONFIG_HOME=" + dir.path() + "/home/.config");
  env.push_back("XDG_DATA_HOME=" + dir.path() + "/home/.local/share");
  return env;
}

// Runs a harness and reads its report: "== LINE" then one candidate a line.
// Directories lose their trailing slash, and a value completed after "--flag="
// loses that prefix (fish keeps it, bash and zsh complete the value alone).
std::map<std::string, Candidates> runHarness(const TestDir& dir, std::vector<std::string> argv,
                                             const std::string& workingDir) {
  tessary::ProcessOptions opts;
  opts.workingDir = workingDir;
  opts.environment = shellEnvironment(dir);
  auto ctx = tessary::Ctx::Background().withTimeout(std::chrono::seconds(60));
  auto run = tessary::RunProcess(ctx, argv, opts);
  EXPECT_TRUE(run.ok()) << argv[0] << ": " << run.error.message() << "\n" << run.output.err;
  std::map<std::string, Candidates> report;
  std::istringstream lines(run.output.out);
  std::string line, current, valuePrefix;
  while (std::getline(lines, line)) {
    if (startsWith(line, "== ")) {
      current = line.substr(3);
      report[current];
      std::string lastWord = current.substr(current.rfind(' ') + 1);
      valuePrefix = startsWith(lastWord, "--") && lastWord.find('=') != std::string::npos
                        ? lastWord.substr(0, lastWord.find('=') + 1)
                        : "";
      continue;
    }
    if (line.empty()) continue;
    if (!valuePrefix.empty() && startsWith(line, valuePrefix)) line = line.substr(valuePrefix.size());
    if (line.size() > 1 && line.back() == '/') line.pop_back();
    report[current].insert(line);
  }
  return report;
}

// Both forms of every flag `tessary <command...> --help` lists.
Candidates helpFlags(const TestDir& dir, std::vector<std::string> command) {
  command.push_back("--help");
  auto help = RunTessary(dir, command);
  Candidates flags;
  std::istringstream lines(help.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      if (!startsWith(word, "-") || word.size() < 2) break;
      if (word.back() == ',') word.pop_back();
      flags.insert(word);
    }
  }
  return flags;
}

Candidates join(Candidates a, const Candidates& b) {
  a.insert(b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Completion, ShellsOfferWhatTheCommandLineAccepts) {
  TestDir dir;
  std::string work = dir.path() + "/work";
  dir.write("work/app.jar", "");
  dir.write("work/bundle.zip", "");
  std::filesystem::create_directories(work + "/sub");
  const Candidates paths = {"app.jar", "bundle.zip", "sub"};
  const Candidates commands = {"cache", "completion", "config", "help", "inventory", "report", "version"};
  const Candidates formats = {"text", "json", "yaml", "csv", "sarif", "cyclonedx"};
  const Candidates rootFlags = helpFlags(dir, {});
  const Candidates versionFlags = helpFlags(dir, {"version"});
  const Candidates initFlags = helpFlags(dir, {"config", "init"});
  const Candidates inventoryFlags = helpFlags(dir, {"inventory"});
  ASSERT_TRUE(rootFlags.count("--output") && rootFlags.count("-o") && rootFlags.count("--help")) << "help lists flags";
  ASSERT_TRUE(inventoryFlags.count("--verbose") && inventoryFlags.count("--remote-timeout"))
      << "subcommands inherit the persistent flags they take";
  ASSERT_FALSE(versionFlags.count("--verbose") || inventoryFlags.count("--token")) << "and only those";
  ASSERT_TRUE(initFlags.count("--config-file") && initFlags.count("--force") && !initFlags.count("--parent"));

  const std::vector<std::pair<std::string, Candidates>> cases = {
      {"tessary ", join(commands, paths)},
      {"tessary -", rootFlags},
      {"tessary version -", versionFlags},
      {"tessary inventory -", inventoryFlags},
      {"tessary -o ", formats},
      {"tessary --output=y", {"yaml"}},
      {"tessary -do ", formats},  // the last flag of a cluster takes the next word
      {"tessary version -o ", {"text", "json"}},
      {"tessary completion ", {"bash", "zsh", "fish"}},
      {"tessary -v completion z", {"zsh"}},
      {"tessary help ", commands},
      {"tessary config ", {"init", "show"}},
      {"tessary config init -", initFlags},
      {"tessary config init --config-file b", {"bundle.zip"}},
      {"tessary inventory --ecosystem ", {"java", "python"}},
      {"tessary inventory -o b", {"bundle.zip"}},
      {"tessary --token-file b", {"bundle.zip"}},
      {"tessary --remote-timeout ", {}},            // a duration: nothing to offer
      {"tessary --parent version ", join(commands, paths)},  // "version" is the flag's value
      {"tessary app.jar ", paths},                  // after a path no word names a subcommand
      {"tessary app.jar -o ", formats},             // flags may follow paths
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.first);

  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    ASSERT_FALSE(tessary::LookPath(shell).empty()) << shell << " is not installed: run scripts/install-deps --tests";
    auto script = RunTessary(dir, {"completion", shell});
    ASSERT_EQ(script.exitCode, 0) << script.err;
    std::vector<std::string> argv;
    if (shell == "bash") {
      argv = {"bash", "--norc", "--noprofile", kHarnesses + "complete.bash", dir.write("tessary.bash", script.out)};
    } else if (shell == "zsh") {
      // zsh finds completion functions on $fpath by file name.
      dir.write("zsh/_tessary", script.out);
      argv = {"zsh", "-f", kHarnesses + "complete.zsh", dir.path() + "/zsh"};
    } else {
      argv = {"fish", "--no-config", kHarnesses + "complete.fish", dir.write("tessary.fish", script.out)};
    }
    argv.insert(argv.end(), lines.begin(), lines.end());
    auto offered = runHarness(dir, argv, work);
    for (const auto& [line, expected] : cases) EXPECT_EQ(offered[line], expected) << "\"" << line << "\"";
  }
}

TEST(Completion, CommandNamesItsShells) {
  TestDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"completion"}, "Error: requires exactly 1 argument, the shell: bash, zsh or fish\nUsage:\n"},
      {{"completion", "bash", "zsh"}, "Error: requires exactly 1 argument, the shell: bash, zsh or fish\nUsage:\n"},
      {{"completion", "powershell"}, "Error: unsupported shell \"powershell\": choose bash, zsh or fish\nUsage:\n"},
  };
  for (const auto& c : cases) {
    auto r = RunTessary(dir, c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(startsWith(r.err, c.error)) << r.err;
  }
  auto help = RunTessary(dir, {"--help"});
  EXPECT_NE(help.out.find("\n  completion  Generate the autocompletion script for the specified shell\n"),
            std::string::npos)
      << help.out;
}
