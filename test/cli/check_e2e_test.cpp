// The check run through the built binary: standard output, standard error and
// exit status for the command line's main paths and failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/fake_orvcli.h"
#include "support/http_server.h"
#include "support/testenv.h"

using namespace tessary::testing;

namespace {

// The constant stops at the first newline, so tests pin only the opening line of the description.
// It is expected on standard error when the arguments are wrong and on standard output when help
// was asked for.
const std::string kLongDescriptionStart = "Tessary is a command line tool that analyzes various artifacts\n";
const std::string kUnsupportedTxt =
    "unsupported file type '.txt'. Supported: .jar, .war, .ear, .whl, .tar, .tar.gz, .zip, .apk, or container images";

// Searching backwards from position 0 can only match at index 0, so the rest of the string is not
// scanned. An empty prefix matches every string: a table row whose expected start is "" leaves
// that output unchecked.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

}  // namespace

TEST(CheckRun, NoArgumentPrintsDescriptionErrorAndUsage) {
  TestDir dir;
  auto r = RunTessary(dir, {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(startsWith(r.err, kLongDescriptionStart)) << r.err;
  // One needle spans the end of the description, the blank line, the error and the usage, so it
  // also pins their order and that nothing is printed between them.
  EXPECT_TRUE(has(r.err, "(localhost/myapp:latest)\n\nError: requires at least 1 path argument\nUsage:\n  tessary [path...] [flags]\n"))
      << r.err;
}

TEST(CheckRun, HelpAndVersion) {
  TestDir dir;
  // The type of the list is deduced from the first element alone, so that one must name its vector
  // type; the braced elements after it are then converted to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"help"}, {"-h"}}) {
    auto r = RunTessary(dir, args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_TRUE(startsWith(r.out, kLongDescriptionStart)) << args[0];
    // The whole command list is one needle, so adding, renaming, reordering or realigning a
    // subcommand means editing this text. It stops before the end of the version line, which
    // leaves whatever follows free.
    EXPECT_TRUE(has(r.out, "Available Commands:\n  cache       Show or clear the verdict cache\n"
                           "  completion  Generate the autocompletion script for the specified shell\n"
                           "  config      Manage tessary configuration\n"
                           "  help        Help about any command\n"
                           "  inventory   Generate artifact inventory from a repository\n"
                           "  report      Work with reports of check runs\n"
                           "  version     Print the version of Tessary"));
    EXPECT_TRUE(has(r.out, "  -o, --output string"));
    EXPECT_TRUE(has(r.out, "(default 5m0s)"));
    EXPECT_EQ(r.err, "");
  }

  // The prefix ends at the opening parenthesis because what follows depends on the build. The two
  // checks after it likewise pin only fixed words, though " on linux/" does tie the test to a
  // Linux binary.
  auto v = RunTessary(dir, {"version"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_TRUE(startsWith(v.out, "Tessary version 0.4.0 (")) << v.out;
  EXPECT_TRUE(has(v.out, "\n  built with ")) << v.out;
  EXPECT_TRUE(has(v.out, " on linux/")) << v.out;

  // Help for a subcommand starts with that command's own text, not the root description. The two
  // runs here hold both sides of one rule: version shows no global flags, inventory does.
  auto vh = RunTessary(dir, {"help", "version"});
  EXPECT_TRUE(startsWith(vh.out, "Print the version of Tessary and the git revision of the build\n\nUsage:\n  tessary version [flags]"))
      << vh.out;
  EXPECT_FALSE(has(vh.out, "Global Flags:\n")) << "no root flag means anything to version";
  auto ih = RunTessary(dir, {"help", "inventory"});
  EXPECT_TRUE(has(ih.out, "Global Flags:\n")) << "the root flags a subcommand takes are shown for it";

  // Both flags are accepted by the check run itself in other tests, but must be refused after
  // version. Only the status is pinned; standard error is there to explain a failure.
  auto persistentOnSub = RunTessary(dir, {"version", "-v", "--parent", "x"});
  EXPECT_EQ(persistentOnSub.exitCode, 1) << persistentOnSub.err;
}

TEST(CheckRun, SinglePathFailures) {
  TestDir dir;
  std::string notes = dir.write("notes.txt", "hello");
  // The missing file also has an unsupported extension, so expecting "file not found" fixes which
  // of the two problems is reported.
  std::string missing = dir.path() + "/missing.txt";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing file", {missing}, "file not found: " + missing},
      {"unsupported type", {notes}, kUnsupportedTxt},
      {"empty path", {""}, "path cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTessary(dir, c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The error block first, then the framework's error line and the usage.
    EXPECT_TRUE(startsWith(r.err, "Error: " + c.message + "\n\nRun with -v for more details\nError: " + c.message +
                                      "\nUsage:\n"))
        << r.err;
    EXPECT_TRUE(dir.leftovers().empty());
  }

  // Verbose progress goes to standard output even though the run fails. On standard error the hint
  // to use -v is gone, so the second "Error:" line follows the first directly.
  auto verbose = RunTessary(dir, {"-v", missing});
  EXPECT_TRUE(startsWith(verbose.out, "Tessary version 0.4.0")) << verbose.out;
  EXPECT_TRUE(has(verbose.out, "Analyzing " + missing + "...\n"));
  EXPECT_TRUE(startsWith(verbose.err, "Error: file not found: " + missing + "\nError: file not found: ")) << verbose.err;
}

TEST(CheckRun, FlagErrors) {
  TestDir dir;
  struct Case {
    std::vector<std::string> args;
    // This is the very first line of standard error and the usage must follow it at once: flag
    // errors get no explained block, unlike the path failures above. The wording for the bad
    // duration and the bad boolean is that of Go's time and strconv packages, and is matched
    // literally.
    std::string line;
  } cases[] = {
      {{"--bogus", "x"}, "Error: unknown flag: --bogus\n"},
      {{"-x", "a"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"a", "--output"}, "Error: flag needs an argument: --output\n"},
      {{"--remote-timeout", "soon", "a"},
       "Error: invalid argument \"soon\" for \"--remote-timeout\" flag: time: invalid duration \"soon\"\n"},
      {{"--progress=maybe", "a"},
       "Error: invalid argument \"maybe\" for \"--progress\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    auto r = RunTessary(dir, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.line;
    EXPECT_TRUE(startsWith(r.err, c.line + "Usage:\n")) << r.err;
  }
}

TEST(CheckRun, SeveralPathsReportSuccessesAndSkipFailures) {
  TestDir dir;
  std::filesystem::create_directories(dir.path() + "/empty");
  std::string empty = dir.path() + "/empty";
  std::string missing = dir.path() + "/missing.txt";

  // An empty directory counts as a successful analysis, which is why the report says 1. One
  // success is enough for status 0, and the failed path shows up only on standard error.
  auto partial = RunTessary(dir, {empty, missing});
  EXPECT_EQ(partial.exitCode, 0) << partial.err;
  EXPECT_TRUE(startsWith(partial.err, "Error analyzing " + missing + ":\nError: file not found: " + missing)) << partial.err;
  EXPECT_TRUE(startsWith(partial.out, "Artifacts analyzed: 1\n  " + empty + "\n")) << partial.out;

  // A path given twice is counted once, so two arguments yield "Artifacts analyzed: 1".
  auto twice = RunTessary(dir, {empty, empty});
  EXPECT_EQ(twice.exitCode, 0);
  EXPECT_TRUE(startsWith(twice.out, "Artifacts analyzed: 1\n")) << twice.out;

  // The suffix makes a second, different missing path, missing.txt2, so that both failures are
  // reported. With no success at all the status becomes 1 and a closing error with the usage is
  // added.
  auto none = RunTessary(dir, {missing, missing + "2"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_TRUE(has(none.err, "Error analyzing " + missing + "2:\n"));
  EXPECT_TRUE(has(none.err, "Error: no artifacts were successfully analyzed\nUsage:")) << none.err;
}

TEST(CheckRun, OutputFormatSelection) {
  TestDir dir;
  std::filesystem::create_directories(dir.path() + "/empty");
  std::string empty = dir.path() + "/empty";
  struct Case {
    std::vector<std::string> flags;
    // Some expected starts contain the directory's path, so the table has to be built after that
    // path is known. The rows also show that format names ignore case (JSON) and that an unknown
    // bare name such as xml gives the same text report as no flag.
    std::string start;
  } cases[] = {
      {{"-o", "JSON"}, "{\n  \"artifact\": "},
      {{"--output=yaml"}, "artifact: "},
      {{"-o", "csv"}, "Artifact,VerificationCoverage\n"},
      {{"-o", "xml"}, "Artifact: " + empty + "\nStatus: No artifacts found to analyze\n"},
      {{}, "Artifact: " + empty + "\nStatus: No artifacts found to analyze\n"},
  };
  for (const auto& c : cases) {
    auto args = c.flags;
    args.push_back(empty);
    auto r = RunTessary(dir, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(startsWith(r.out, c.start)) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour in piped output";
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no spinner in piped output";
  }
}

TEST(CheckRun, DirectoryNeedsNoCredentials) {
  TestDir dir;
  // The fake tool is installed although it should not be needed: a call to it would then be
  // recorded, so the empty call list below means something.
  WriteFakeOrvcli(dir);
  std::filesystem::create_directories(dir.path() + "/empty");
  auto r = RunTessary(dir, {dir.path() + "/empty"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(FakeOrvcliCalls(dir).empty());
}

namespace {

// Starts from the default options, so a table row states only what differs. The parameter is a
// plain function pointer, which means the lambdas passed in must not capture anything.
FakeOrvcliOptions fake(void (*tweak)(FakeOrvcliOptions&)) {
  FakeOrvcliOptions o;
  tweak(o);
  return o;
}

}  // namespace

TEST(CheckRun, OrganisationDetection) {
  struct Case {
    std::string name;
    // This member hides the function of the same name only inside the struct; the rows below still
    // call the function.
    FakeOrvcliOptions fake;
    bool installed;
    // Placed before the jar on the command line. Only the last row uses it: naming a parent moves
    // the expected failure from detecting the organisation to checking the login status.
    std::vector<std::string> extraArgs;
    std::string wantOut;  // prefix of standard output
    std::string wantErrorLine;
  } cases[] = {
      {"one organisation", {}, true, {}, "Auto-detected organization: acme\n", "Error: corrupt ZIP file: "},
      {"several", fake([](auto& o) { o.organizations = {"acme", "globex"}; }), true, {}, "",
       "Error: multiple organizations found. Please specify one with --parent:\n  acme\n  globex\n"},
      {"none", fake([](auto& o) { o.organizations.clear(); }), true, {}, "", "Error: no organizations found. Please run 'orvcli auth login' first\n"},
      {"null list", fake([](auto& o) { o.organizationsJson = R"({"items": null})"; }), true, {}, "",
       "Error: no organizations found. Please run 'orvcli auth login' first\n"},
      {"not logged in", fake([](auto& o) { o.loggedIn = false; }), true, {},
       "Error: Authentication required for remote artifact verification\nNot authenticated with orvcli. Run 'orvcli auth "
       "login' to authenticate.\n",
       "Error: authentication required but not authenticated\n"},
      {"unreadable answer", fake([](auto& o) { o.organizationsJson = "not json"; }), true, {},
       "Error: Authentication required for remote artifact verification\nCould not auto-detect organization: failed to "
       "parse organizations: ",
       "Error: authentication required but organization detection failed\n"},
      {"missing", {}, false, {}, "",
       "Error: authentication required but orvcli not found. Install orvcli from "},
      {"parent given, status fails", fake([](auto& o) { o.statusFails = true; }), true, {"--parent", "acme"}, "",
       "Error: Not authenticated with Orvane\n\nTo fix this:\n1. Run 'orvcli auth login' to authenticate\n2. Then use "
       "'--parent your-organization' when running tessary\nError: Not authenticated with Orvane\nUsage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new directory, otherwise a fake tool written for an earlier row would still
    // be there for the "missing" one.
    TestDir dir;
    if (c.installed) WriteFakeOrvcli(dir, c.fake);
    // Two bytes are not a readable archive, so every row ends with status 1. In the first row the
    // "corrupt ZIP file" error is the proof that detection succeeded and the run went on to open
    // the jar.
    std::string jar = dir.write("app.jar", "PK");
    auto args = c.extraArgs;
    args.push_back(jar);
    RunOptions opts;
    // Narrowing PATH keeps an orvcli installed elsewhere on the machine from being found.
    if (!c.installed) opts.env["PATH"] = dir.bin() + ":/usr/bin:/bin";
    auto r = RunTessary(dir, args, opts);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(startsWith(r.out, c.wantOut)) << r.out;
    EXPECT_TRUE(has(r.err, c.wantErrorLine)) << r.err;
  }
}

TEST(CheckRun, MissingOrvcliWhileValidating) {
  TestDir dir;
  std::string jar = dir.write("app.jar", "PK");
  RunOptions opts;
  opts.env["PATH"] = dir.bin() + ":/usr/bin:/bin";
  // With --parent given there is no organisation to detect, so the absent tool is noticed in a
  // later step and gets the numbered instructions, not the one-line error of the "missing" row
  // above.
  auto r = RunTessary(dir, {"--parent", "acme", jar}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(startsWith(r.err, "Error: Required tool 'orvcli' not found\n\nTo fix this:\n1. Install orvcli from ")) << r.err;
  EXPECT_TRUE(has(r.err, "3. Then use '--parent your-organization' when running tessary\nError: Required tool 'orvcli' not found\n"));
}

// The block is chosen from the error's own words, never from a path that
// happens to contain "401", "forbidden" or another explained phrase.
TEST(CheckRun, ErrorBlockIsNotChosenByThePath) {
  TestDir dir;
  RunOptions inDir;
  // Running inside the directory lets the bare name be passed, so the message quotes exactly the
  // text under test.
  inDir.cwd = dir.path();
  // The digits of 20240105 contain "401". The extensions are supported ones and none of the files
  // exist, so "file not found" is the only right answer for each name.
  for (const std::string name : {"backup-20240105.zip", "forbidden-fruit.tar", "No organization found.zip",
                                 "dial tcp.tar"}) {
    SCOPED_TRACE(name);
    auto r = RunTessary(dir, {name}, inDir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(startsWith(r.err, "Error: file not found: " + name + "\n\nRun with -v for more details\n")) << r.err;
  }
  // Here the misleading words sit in a parent directory that does exist, and the path is absolute,
  // so the working directory plays no part.
  std::filesystem::create_directories(dir.path() + "/unauthorized-401");
  auto nested = RunTessary(dir, {dir.path() + "/unauthorized-401/app.zip"});
  EXPECT_TRUE(startsWith(nested.err, "Error: file not found: " + dir.path() + "/unauthorized-401/app.zip\n\nRun"))
      << nested.err;
}

// With several paths the run goes on and the framework prints no "Error:"
// line, so an explained block ends with the error's own text.
TEST(CheckRun, ExplainedBlockNamesTheCauseWhenTheRunGoesOn) {
  TestDir dir;
  WriteFakeOrvcli(dir);
  const std::string refused = "remote:http://127.0.0.1:" + std::to_string(RefusingPort()) + "/app.zip";
  // The query makes the second reference a different string. The same reference twice would be
  // counted as one path, and the run would not be one over several paths.
  auto r = RunTessary(dir, {refused, refused + "?again"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, "3. If the service is temporarily unavailable, try again later\n\nCause: failed to fetch remote "
                         "artifact: connection refused to "))
      << r.err;
}

// A CI job given a token reaches the vendor's repository without orvcli: no
// organisation detection, no login check.
TEST(CheckRun, TokenWithoutOrvcli) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool defaultTokenFile = false;
  };
  // An end-of-central-directory record on its own: 4 signature bytes and 18 zero bytes, 22 in all,
  // which is a valid ZIP with no entries. The explicit lengths are needed because a string built
  // from a C literal would stop at a zero byte.
  const std::string emptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  // The handler holds the archive by reference, so the archive must be declared before the server
  // and outlive it. Each request gets the same reply.
  LoopbackServer server([&](const RecordedRequest&) { return Reply::Ok(emptyZip); });
  const std::string ref = "remote:" + server.url() + "/app.zip";
  for (const auto& c : std::vector<Case>{
           {"flag", {"--token", "t0ken"}, {}},
           {"environment", {}, {{"ORVCLI_AUTH_TOKEN", "t0ken"}}},
           {"token file", {"--token-file", "TOKENFILE"}, {}},
           {"default token file", {}, {}, true},
           {"flag and parent", {"--token", "t0ken", "--parent", "acme"}, {}},
       }) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    std::string tokenFile = dir.write("token", "t0ken\n");
    // Only the row about the default file writes it; in the other rows it would hide a token
    // source that does not work.
    if (c.defaultTokenFile) dir.write("home/.orvane/token", "t0ken\n");
    std::vector<std::string> args;
    // The real path is not known until this row's directory exists, so the table holds a marker
    // that is swapped here.
    for (const auto& a : c.args) args.push_back(a == "TOKENFILE" ? tokenFile : a);
    args.push_back(ref);
    RunOptions opts;
    opts.env = c.env;
    // Must come after the environment is copied from the row, since that assignment replaces the
    // whole map and would drop PATH.
    opts.env["PATH"] = dir.bin() + ":/usr/bin:/bin";
    auto r = RunTessary(dir, args, opts);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.err, "orvcli")) << r.err;
    EXPECT_TRUE(has(r.out, "Artifact: " + ref + "\n")) << r.out;
  }
}
