// The configuration file through the built binary, with a private HOME and
// working directory: where it is found, what wins over what, the remote time
// limit, `config init` and `config show`, and the API keys it provides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/fake_orvcli.h"
#include "support/http_server.h"
#include "support/testenv.h"

using namespace tessary::testing;
namespace fs = std::filesystem;

namespace {

bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// A test directory with a home, a working directory holding an empty
// directory to analyse, and the paths of the searched places.
struct ConfigDir {
  TestDir dir;
  std::string home = dir.path() + "/home";
  std::string work = dir.path() + "/work";
  std::string userFile = home + "/.config/tessary/tessary.yaml";
  std::string dotDirFile = home + "/.tessary/tessary.yaml";
  std::string workFile = work + "/.tessary.yaml";

  ConfigDir() { fs::create_directories(work + "/empty"); }

  RunOutput run(const std::vector<std::string>& args, RunOptions opts = {}) const {
    opts.cwd = work;
    return RunTessary(dir, args, opts);
  }
  void write(const std::string& path, const std::string& content) const {
    dir.write(path.substr(dir.path().size() + 1), content);
  }
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

const std::string kTemplate =
    "# Tessary configuration file\n"
    "# Place this file in one of the following locations:\n"
    "#   - .tessary.yaml (current directory)\n"
    "#   - ~/.config/tessary/tessary.yaml\n"
    "#   - ~/.tessary/tessary.yaml\n"
    "#   - /etc/tessary/tessary.yaml\n"
    "\n"
    "# Default parent organization for Orvane libraries\n"
    "# parent: \"my-organization\"\n"
    "\n"
    "# Output format: text, json, yaml, csv, sarif, cyclonedx\n"
    "output: text\n"
    "\n"
    "# Enable verbose output\n"
    "verbose: false\n"
    "\n"
    "# Enable detailed output (show all artifacts)\n"
    "detailed: false\n"
    "\n"
    "# Request timeout in seconds\n"
    "timeout: 300\n"
    "\n"
    "# Authentication settings for various services\n"
    "# auth:\n"
    "#   jfrog_api_key: \"your-jfrog-api-key\"\n"
    "#   cloudsmith_api_key: \"your-cloudsmith-api-key\"\n";

const std::string kDefaultSettings =
    "\nCurrent settings:\n"
    "  Parent:        <not set>\n"
    "  Output:        text\n"
    "  Verbose:       false\n"
    "  Detailed:      false\n"
    "  Timeout:       300 seconds\n";

// The smallest valid ZIP archive: an end-of-central-directory record alone.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

}  // namespace

// Each place in turn takes over once the places before it are gone.
TEST(ConfigFile, SearchedLocationsInOrder) {
  ConfigDir d;
  d.write(d.userFile, "output: json\n");
  d.write(d.dotDirFile, "output: yaml\n");
  d.write(d.workFile, "output: csv\n");
  struct Step {
    std::string shownFile;  // "" when none is found
    std::string reportStart;
  } steps[] = {
      {d.userFile, "{\n"},
      {d.dotDirFile, "artifact: "},
      {".tessary.yaml", "Artifact,VerificationCoverage\n"},
      {"", "Artifact: empty\n"},
  };
  std::vector<std::string> files = {d.userFile, d.dotDirFile, d.workFile};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    auto show = d.run({"config", "show"});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    if (steps[i].shownFile.empty()) {
      EXPECT_EQ(show.out, "No configuration file found. Using defaults.\n" + kDefaultSettings);
    } else {
      EXPECT_TRUE(startsWith(show.out, "Configuration file: " + steps[i].shownFile + "\n")) << show.out;
    }
    auto check = d.run({"empty"});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_TRUE(startsWith(check.out, steps[i].reportStart)) << check.out;
    if (i < files.size()) fs::remove(files[i]);
  }
}

TEST(ConfigFile, CommandLineOverEnvironmentOverFileOverDefaults) {
  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string report;  // a line of the report's format
    bool verbose;
  } cases[] = {
      {"defaults", "", {}, {}, "Artifact: empty\n", false},
      {"file", "output: yaml\nverbose: true\n", {}, {}, "artifact: empty\n", true},
      {"environment over file", "output: yaml\nverbose: true\n",
       {{"TESSARY_OUTPUT", "csv"}, {"TESSARY_VERBOSE", "false"}}, {}, "Artifact,VerificationCoverage\n", false},
      {"command line over environment", "output: yaml\n", {{"TESSARY_OUTPUT", "csv"}, {"TESSARY_VERBOSE", "true"}},
       {"-o", "json", "--verbose=false"}, "\"artifact\": \"empty\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDir d;
    if (!c.file.empty()) d.write(d.userFile, c.file);
    RunOptions opts;
    opts.env = c.env;
    auto args = c.args;
    args.push_back("empty");
    auto r = d.run(args, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, c.report)) << r.out;
    EXPECT_EQ(has(r.out + r.err, "Tessary version "), c.verbose) << r.out << r.err;
  }
}

TEST(ConfigFile, ParentFromTheFileSkipsOrganisationDetection) {
  ConfigDir d;
  WriteFakeOrvcli(d.dir, {});
  d.write(d.userFile, "parent: acme\n");
  d.dir.write("work/app.jar", "PK");
  auto r = d.run({"app.jar"});
  EXPECT_FALSE(has(r.out, "Auto-detected organization")) << r.out;
  auto calls = FakeOrvcliCalls(d.dir);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "auth status"), 1);
  for (const auto& call : calls) EXPECT_FALSE(startsWith(call, "iam organizations")) << call;
}

// The remote time limit: the command line, then the configured timeout (from
// TESSARY_TIMEOUT, the file or its default of 300 seconds), then
// TESSARY_REMOTE_TIMEOUT, then the flag's default. The server answers after
// two seconds; the limits that should apply are either far shorter or far
// longer.
TEST(ConfigFile, RemoteTimeLimitOrder) {
  LoopbackServer server([](const RecordedRequest&) {
    Reply slow = Reply::Ok(kEmptyZip);
    slow.delaySeconds = 2;
    return slow;
  });
  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    bool timesOut;
  } cases[] = {
      {"the default timeout hides TESSARY_REMOTE_TIMEOUT", "", {{"TESSARY_REMOTE_TIMEOUT", "300ms"}}, {}, false},
      {"a timeout of 0 lets it apply", "timeout: 0\n", {{"TESSARY_REMOTE_TIMEOUT", "300ms"}}, {}, true},
      {"TESSARY_TIMEOUT in seconds", "", {{"TESSARY_TIMEOUT", "1"}}, {}, true},
      {"the command line over the file", "timeout: 1\n", {}, {"--remote-timeout", "30s"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDir d;
    WriteFakeOrvcli(d.dir, {});
    if (!c.file.empty()) d.write(d.userFile, c.file);
    RunOptions opts;
    opts.env = c.env;
    auto args = c.args;
    args.push_back("remote:" + server.url() + "/app.zip");
    auto r = d.run(args, opts);
    if (c.timesOut) {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(has(r.err, "Error: failed to fetch remote artifact: connection timed out downloading from "))
          << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(has(r.out, "Verification Coverage: 0.00%")) << r.out;
    }
    EXPECT_TRUE(d.dir.leftovers().empty());
  }
}

TEST(ConfigFile, AnUnreadableFileStopsOnlyTheCheckRun) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // after "failed to load config: "
    bool fileInUse;     // whether show names the file
  } cases[] = {
      {"malformed", "output: [json\n", "error reading config file {file}: yaml: line ", false},
      {"mistyped", "verbose: maybe\n", "error unmarshaling config: cannot parse 'verbose' as bool: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDir d;
    d.write(d.userFile, c.content);
    std::string error = c.error;
    if (auto at = error.find("{file}"); at != std::string::npos) error.replace(at, 6, d.userFile);

    auto check = d.run({"empty"});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_TRUE(startsWith(check.err, "Error: failed to load config: " + error)) << check.err;
    EXPECT_TRUE(has(check.err, "\nUsage:\n  tessary [path...] [flags]\n")) << check.err;

    auto show = d.run({"config", "show"});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    EXPECT_TRUE(startsWith(show.out, "Warning: Failed to load config: " + error)) << show.out;
    std::string shown = c.fileInUse ? "Configuration file: " + d.userFile + "\n"
                                    : "No configuration file found. Using defaults.\n";
    EXPECT_TRUE(has(show.out, "\nShowing default configuration:\n" + shown + kDefaultSettings)) << show.out;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"version"}, {"help"}, {"--help"}, {"completion", "bash"}, {"config"}}) {
      auto r = d.run(args);
      EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    }
  }
}

TEST(ConfigFile, InitWritesTheTemplateForTheOwnerOnly) {
  ConfigDir d;
  auto first = d.run({"config", "init"});
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "Configuration file created at: " + d.userFile +
                           "\n\nYou can now edit this file to set your default preferences.\n");
  EXPECT_EQ(ReadFile(d.userFile), kTemplate);
  EXPECT_EQ(modeOf(d.userFile), 0600u);
  EXPECT_EQ(modeOf(d.home + "/.config/tessary"), 0750u);
  EXPECT_EQ(modeOf(d.home + "/.config"), 0750u);
  auto show = d.run({"config", "show"});
  EXPECT_EQ(show.out, "Configuration file: " + d.userFile + "\n" + kDefaultSettings)
      << "the template holds the defaults";

  d.write(d.userFile, "parent: mine\n");
  ::chmod(d.userFile.c_str(), 0644);
  auto again = d.run({"config", "init"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(startsWith(again.err, "Error: config file already exists at " + d.userFile +
                                        ". Use --force to overwrite\nUsage:\n"))
      << again.err;
  EXPECT_EQ(ReadFile(d.userFile), "parent: mine\n") << "nothing is lost without --force";

  auto forced = d.run({"config", "init", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(ReadFile(d.userFile), kTemplate);
  EXPECT_EQ(modeOf(d.userFile), 0600u) << "an older file's wider permissions do not survive";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.home + "/.config/tessary")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tessary.yaml"}) << "no staging file is left behind";
}

TEST(ConfigFile, InitTargets) {
  ConfigDir d;
  auto nested = d.run({"config", "init", "--config-file", d.dir.path() + "/a/b/c.yaml"});
  EXPECT_EQ(nested.exitCode, 0) << nested.err;
  EXPECT_EQ(ReadFile(d.dir.path() + "/a/b/c.yaml"), kTemplate);
  EXPECT_EQ(modeOf(d.dir.path() + "/a/b"), 0750u);

  auto relative = d.run({"config", "init", "--config-file", ".tessary.yaml"});
  EXPECT_EQ(relative.exitCode, 0) << relative.err;
  EXPECT_EQ(ReadFile(d.workFile), kTemplate);

  RunOptions noHome;
  noHome.unset = {"HOME"};
  auto homeless = d.run({"config", "init"}, noHome);
  EXPECT_EQ(homeless.exitCode, 1);
  EXPECT_TRUE(startsWith(homeless.err, "Error: failed to get home directory: $HOME is not defined\n")) << homeless.err;

  d.write(d.dir.path() + "/plain", "");
  auto blocked = d.run({"config", "init", "--config-file", d.dir.path() + "/plain/c.yaml"});
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_TRUE(startsWith(blocked.err, "Error: failed to create config directory: mkdir " + d.dir.path() +
                                          "/plain: not a directory\n"))
      << blocked.err;
}

// The keys of the file reach the downloads unless the environment has its
// own; `show` and verbose output name them but never show a value.
TEST(ConfigFile, ApiKeysReachDownloadsAndAreNeverShown) {
  const std::string jfrogKey = "jf-DISTINCTIVE-7f3a-91c2";
  const std::string cloudsmithKey = "cs-DISTINCTIVE-44d0-e1b8";
  LoopbackServer server([](const RecordedRequest&) { return Reply::Ok(kEmptyZip); });
  ConfigDir d;
  WriteFakeOrvcli(d.dir, {});
  d.write(d.userFile, "parent: acme\nauth:\n  jfrog_api_key: " + jfrogKey + "\n  cloudsmith_api_key: \"" +
                          cloudsmithKey + "\"\n");

  auto show = d.run({"config", "show"});
  EXPECT_EQ(show.exitCode, 0) << show.err;
  EXPECT_EQ(show.out, "Configuration file: " + d.userFile +
                          "\n\nCurrent settings:\n  Parent:        acme\n  Output:        text\n"
                          "  Verbose:       false\n  Detailed:      false\n  Timeout:       300 seconds\n  Auth:\n"
                          "    cloudsmith_api_key: <set>\n    jfrog_api_key: <set>\n");

  RunOptions opts;
  opts.env = {{"TESSARY_CLOUDSMITH_DOWNLOAD_URL", server.url()}};
  auto fromFile =
      d.run({"-v", "jfrog:" + server.url() + "/artifactory/libs/app.zip", "cloudsmith:acme/libs/app.zip"}, opts);
  EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u) << fromFile.out << fromFile.err;
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + jfrogKey);
  EXPECT_EQ(requests[1].header("X-Api-Key"), cloudsmithKey);
  EXPECT_TRUE(has(fromFile.out + fromFile.err,
                  "Using API key for JFrog authentication (length: " + std::to_string(jfrogKey.size()) + ")"))
      << fromFile.out;

  opts.env["JFROG_API_KEY"] = "from-the-environment";
  auto fromEnv = d.run({"jfrog:" + server.url() + "/artifactory/libs/app.zip"}, opts);
  EXPECT_EQ(fromEnv.exitCode, 0) << fromEnv.err;
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].header("Authorization"), "Bearer from-the-environment");

  for (const auto& r : {show, fromFile, fromEnv}) {
    for (const std::string& key : {jfrogKey, cloudsmithKey}) {
      for (const std::string& part : {key.substr(0, 12), key.substr(12)}) {
        EXPECT_FALSE(has(r.out, part)) << r.out;
        EXPECT_FALSE(has(r.err, part)) << r.err;
      }
    }
  }
}
