// The inventory command itself: its help, the argument and flag checks that
// refuse a run before any request, where and how the file is written, and
// the time limit of its requests.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "fixture.h"
#include "support/ports.h"

using namespace tessary::testing;

TEST(InventoryCommand, HelpText) {
  TestDir dir;
  auto r = RunTessary(dir, {"help", "inventory"});
  ASSERT_EQ(r.exitCode, 0);
  // Compares everything before "Usage:". If that word were absent, find() would return npos and
  // substr() the whole output, so the comparison would fail and show all of it.
  EXPECT_EQ(r.out.substr(0, r.out.find("Usage:")),
            "Generate an artifact inventory from supported repositories.\n"
            "The inventory contains package information in a format compatible with Orvane source builders.\n"
            "\n"
            "For Java artifacts, this includes GAV coordinates (groupId:artifactId:version).\n"
            "For Python artifacts, this includes package name and version.\n"
            "\n"
            "Supported repository types:\n"
            "- JFrog Artifactory (jfrog:url)\n"
            "- Cloudsmith (cloudsmith:org/repo)\n"
            "- Generic remote repositories (remote:url)\n"
            "\n"
            "Examples:\n"
            "  # Generate Java inventory from JFrog\n"
            "  tessary inventory --ecosystem java jfrog:mycompany.jfrog.io/artifactory/maven-libs\n"
            "\n"
            "  # Generate Python inventory from Cloudsmith\n"
            "  tessary inventory --ecosystem python cloudsmith:myorg/python-repo\n"
            "\n"
            "  # Generate inventory from Maven Central\n"
            "  tessary inventory --ecosystem java remote:repo1.maven.org/maven2/org/apache/commons\n"
            "\n");
  EXPECT_TRUE(Has(r.out, "Usage:\n  tessary inventory [repository-url] [flags]\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  -e, --ecosystem string   Ecosystem type (java, python)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  -o, --output string      Output file path for inventory (default \"inventory.json\")\n"))
      << r.out;
  auto root = RunTessary(dir, {"--help"});
  EXPECT_TRUE(Has(root.out, "  inventory   Generate artifact inventory from a repository\n")) << root.out;
}

TEST(InventoryCommand, RefusedBeforeAnythingRuns) {
  TestDir dir;
  // The server would answer a request normally, so the empty request list at the end shows that
  // the refusals came from the command's own checks.
  LoopbackServer server([](const RecordedRequest&) { return Reply::Ok("[]"); });
  const std::string ref = "remote:" + server.url() + "/repo";
  // A configuration file that does not parse: the command never reads it.
  dir.write("home/.config/tessary/tessary.yaml", "output: [unclosed\n");
  // The cases cover the argument count, the required flag, the ecosystem name and the reference.
  // The name is case-sensitive: "Java" is refused although "java" is supported. The last two cases
  // have valid flags and fail only when the generator is created from the reference.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"inventory", "-e", "java"}, "accepts 1 arg(s), received 0"},
      {{"inventory", "-e", "java", ref, ref}, "accepts 1 arg(s), received 2"},
      {{"inventory", ref}, "required flag(s) \"ecosystem\" not set"},
      {{"inventory", "--ecosystem", "Java", ref}, "unsupported ecosystem type: Java (supported: java, python)"},
      {{"inventory", "-e", "go", ref}, "unsupported ecosystem type: go (supported: java, python)"},
      {{"inventory", "-e", "java", "cloudsmith:acme"},
       "failed to create inventory generator: failed to parse Cloudsmith URL: cloudsmith reference must be at least "
       "cloudsmith:<org>/<repo>"},
      {{"inventory", "-e", "java", "jfrog:host.example"},
       "failed to create inventory generator: failed to parse JFrog URL: JFrog URL must include repository and "
       "artifact path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The working directory is the test directory, so a file written under the default name would
    // appear where the last check looks for it.
    auto r = RunTessary(dir, c.args, Options({}, dir.path()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The usage text must follow the error line directly, and all of it goes to standard error, as
    // standard output has just been checked to be empty.
    EXPECT_TRUE(Has(r.err, "Error: " + c.error + "\nUsage:\n  tessary inventory [repository-url] [flags]\n")) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/inventory.json"));
}

TEST(InventoryCommand, DefaultFileInTheWorkingDirectoryIsReplacedWhole) {
  TestDir dir;
  LoopbackServer server([](const RecordedRequest&) { return Reply::Ok("<a href=\"pkg-1.0.tar.gz\">"); });
  const std::string work = dir.path() + "/work";
  // The old file has 100000 bytes, far more than the new inventory, so writing over it without
  // truncation would leave a tail of 'x' that the comparison below catches. Its mode is 0644 so
  // that the change to 0600 can be seen.
  const std::string old = dir.write("work/inventory.json", std::string(100000, 'x'), 0644);
  auto r = RunTessary(dir, {"inventory", "-e", "python", "remote:" + server.url()}, Options({}, work));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Inventory written to inventory.json\n");
  // The name, version and type come from the file name alone: "pkg-1.0.tar.gz" splits into pkg,
  // 1.0 and sdist. The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(ReadFile(old),
            "{\n  \"artifacts\": [\n    {\n      \"name\": \"pkg\",\n      \"path\": \"pkg-1.0.tar.gz\",\n"
            "      \"type\": \"sdist\",\n      \"version\": \"1.0\"\n    }\n  ],\n  \"ecosystem\": \"python\",\n"
            "  \"source\": \"remote:" + server.url() + "\"\n}");
  EXPECT_EQ(ModeOf(old), 0600u);
  // A hidden file here would be a staged copy that was never moved into place or removed.
  EXPECT_TRUE(StagedFiles(work).empty());
}

TEST(InventoryCommand, UnwritableOutputFailsClearly) {
  TestDir dir;
  LoopbackServer server([](const RecordedRequest&) { return Reply::Ok(""); });
  dir.write("blocker", "a file where a directory should be");
  // The parent of the output path is a regular file, so the directory cannot be created.
  auto r = RunTessary(dir, {"inventory", "-e", "java", "-o", dir.path() + "/blocker/inv.json", "remote:" + server.url()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "Error: failed to create output directory: ")) << r.err;
  // Here the parent exists but the target itself is a directory. The listing still succeeds, since
  // the server answers with an empty page, and the run fails only at the write.
  std::filesystem::create_directories(dir.path() + "/taken.json");
  r = RunTessary(dir, {"inventory", "-e", "java", "-o", dir.path() + "/taken.json", "remote:" + server.url()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "Error: failed to write inventory to file: open " + dir.path() + "/taken.json: is a directory\n")) << r.err;
  EXPECT_TRUE(StagedFiles(dir.path()).empty());
}

// "-" is standard output: the inventory alone there, the line that says where
// it went on standard error (left out by -q), no file named "-".
TEST(InventoryCommand, DashIsStandardOutput) {
  TestDir dir;
  LoopbackServer server([](const RecordedRequest&) { return Reply::Ok("<a href=\"pkg-1.0.tar.gz\">"); });
  const std::string ref = "remote:" + server.url();
  const std::string expected =
      "{\n  \"artifacts\": [\n    {\n      \"name\": \"pkg\",\n      \"path\": \"pkg-1.0.tar.gz\",\n"
      "      \"type\": \"sdist\",\n      \"version\": \"1.0\"\n    }\n  ],\n  \"ecosystem\": \"python\",\n"
      "  \"source\": \"" + ref + "\"\n}";
  // The expected text is the end of standard error. "/dev/stdout" is treated like "-", and with -v
  // the progress line moves to standard error too, so that standard output stays pure JSON.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"-o", "-"}, "Inventory written to standard output\n"},
      {{"-v", "-o", "/dev/stdout"}, "Found 1 artifacts\nInventory written to standard output\n"},
      {{"-q", "-v", "-o", "-"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.back());
    // The reference goes last, after the flags of the case, so "-o" is followed by its own value.
    std::vector<std::string> args{"inventory", "-e", "python"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(ref);
    auto r = RunTessary(dir, args, Options({}, dir.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // Compares only the tail, so earlier lines on standard error are allowed. The size test has to
    // come first: with a shorter output the unsigned subtraction would wrap and compare() would
    // throw out_of_range.
    EXPECT_TRUE(r.err.size() >= c.err.size() && r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
        << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/-"));

  // With a real file as target, -q leaves both streams empty, and the file holds the same bytes
  // that went to standard output above.
  auto quiet = RunTessary(dir, {"inventory", "-q", "-e", "python", "-o", "inv.json", ref}, Options({}, dir.path()));
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_EQ(ReadFile(dir.path() + "/inv.json"), expected);
}

// A server that takes the connection and never answers: --remote-timeout
// ends each request (the Java listing asks twice: metadata, then the page),
// long before the built-in five minutes.
TEST(InventoryCommand, RemoteTimeoutLimitsEachRequest) {
  TestDir dir;
  // The kernel completes the handshake for connections in the backlog, so the client connects and
  // sends its request. The time therefore runs out while it waits for headers, which is the error
  // checked below, and not while connecting.
  auto silent = ListenOnLoopback(8);  // connections wait in the backlog, never accepted
  const std::string ref = "remote:http://127.0.0.1:" + std::to_string(silent.port) + "/repo";

  const auto start = std::chrono::steady_clock::now();
  auto r = RunTessary(dir, {"inventory", "-e", "java", "--remote-timeout", "1s", ref}, Options({}, dir.path()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "timeout exceeded while awaiting headers")) << r.err;
  // Two requests of one second take about two seconds. Thirty leaves room for a slow machine and
  // is still far below the 300 seconds that one request would wait by default.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/inventory.json"));
}

// Of the root's flags inventory takes --verbose and --remote-timeout; those
// that mean nothing here are refused, not accepted and ignored.
TEST(InventoryCommand, RootFlagsThatMeanNothingHereAreRefused) {
  TestDir dir;
  LoopbackServer server([](const RecordedRequest&) { return Reply::Ok("[]"); });
  const std::string ref = "remote:" + server.url();
  // Each entry is a flag and a value for it, so the refusal is about the flag itself and not about
  // a missing argument.
  for (const std::vector<std::string>& flag : std::vector<std::vector<std::string>>{
           {"--token", "t"}, {"--parent", "org"}, {"--analysis-timeout", "1m"}, {"--ecosystems-url", "http://x"}}) {
    SCOPED_TRACE(flag.front());
    auto r = RunTessary(dir, {"inventory", "-e", "java", flag[0], flag[1], ref}, Options({}, dir.path()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "Error: flag " + flag[0] + " does not apply to \"tessary inventory\"\n")) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
  auto help = RunTessary(dir, {"inventory", "--help"});
  // The heading must be followed at once by --remote-timeout, so another global flag listed before
  // it would fail this check.
  EXPECT_TRUE(Has(help.out, "\nGlobal Flags:\n      --remote-timeout duration ")) << help.out;
  EXPECT_FALSE(Has(help.out, "--token")) << help.out;
}
