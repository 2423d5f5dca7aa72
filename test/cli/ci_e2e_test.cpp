// The check run as a CI job uses it, through the built binary: the coverage
// gate, strict mode, several reports to files from one analysis, quiet mode,
// and colour decided by flags and the usual variables off a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "archives/builders.h"
#include "support/fake_orvcli.h"
#include "support/signing.h"

namespace fs = std::filesystem;
using namespace tessary::testing;
using tessary::archivetest::ZipBuilder;

namespace {

bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

// A ZIP proved by the vendor's signature beside it (100 %) and one with no
// evidence (0 %); neither needs the vendor's credentials.
struct Inputs {
  // Has to stay the first member: members are initialised in the order they are declared, and both
  // archives below are created through it.
  SigningSandbox box;
  std::string verified = box.artifact("verified.zip", ZipBuilder().add("a.txt", "a").build());
  std::string plain = box.artifact("plain.zip", ZipBuilder().add("b.txt", "b").build());
  Inputs() { box.signDetached(verified, box.vendor); }

  // Runs in the sandbox directory so tests can pass bare names, which then appear unchanged in
  // reports and errors. A working directory set by the caller is overwritten.
  RunOutput run(const std::vector<std::string>& args, RunOptions opts = {}) const {
    opts.cwd = box.dir.path();
    return RunTessary(box.dir, args, opts);
  }
};

// Directory iteration has no guaranteed order, so the names are sorted to be comparable with a
// fixed list. Subdirectories are listed by name but not entered.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(CiGate, StatusTwoAndOneLineWhenCoverageIsBelow) {
  Inputs in;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // Compared with the whole of standard error, so a passing row must print nothing there. The
    // gate fails only strictly below the threshold: the two archives average (100 + 0) / 2 = 50,
    // which passes at 50 and gives status 2 at 50.5.
    std::string err;
  } cases[] = {
      {"at the threshold", {"--fail-under", "100", "verified.zip"}, {}, 0, ""},
      {"below", {"--fail-under", "80", "plain.zip"}, {}, 2, "coverage 0.00% is below 80.00%\n"},
      {"zero never fails", {"--fail-under", "0", "plain.zip"}, {}, 0, ""},
      {"a percent sign", {"--fail-under=80%", "plain.zip"}, {}, 2, "coverage 0.00% is below 80.00%\n"},
      // Several paths: the overall figure, as the report gives it (50.0 %).
      {"overall at", {"--fail-under", "50", "verified.zip", "plain.zip"}, {}, 0, ""},
      {"overall below", {"--fail-under", "50.5", "verified.zip", "plain.zip"}, {}, 2, "coverage 50.00% is below 50.50%\n"},
      {"variable", {"plain.zip"}, {{"TESSARY_FAIL_UNDER", "42"}}, 2, "coverage 0.00% is below 42.00%\n"},
      {"flag beats variable", {"--fail-under", "0", "plain.zip"}, {{"TESSARY_FAIL_UNDER", "42"}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.env = c.env;
    auto r = in.run(c.args, opts);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    // The report is written first, whatever the gate says.
    EXPECT_TRUE(has(r.out, "overage: ")) << r.out;
  }
}

TEST(CiGate, BadThresholdIsAUsageErrorBeforeAnyAnalysis) {
  Inputs in;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The rows cover text, both ends of the range, an empty value and a letter O typed for a zero.
    // "nan" needs refusing because it compares false with every number, so a gate using it could
    // not fail.
    std::string message;
  } cases[] = {
      {{"--fail-under", "abc", "plain.zip"}, {}, "Error: invalid value \"abc\" for --fail-under: want a percentage from 0 to 100\n"},
      {{"--fail-under", "100.5", "plain.zip"}, {}, "invalid value \"100.5\" for --fail-under"},
      {{"--fail-under", "-1", "plain.zip"}, {}, "invalid value \"-1\" for --fail-under"},
      {{"--fail-under", "nan", "plain.zip"}, {}, "invalid value \"nan\" for --fail-under"},
      {{"--fail-under", "", "plain.zip"}, {}, "invalid value \"\" for --fail-under"},
      {{"plain.zip"}, {{"TESSARY_FAIL_UNDER", "8O"}}, "invalid value \"8O\" for TESSARY_FAIL_UNDER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunOptions opts;
    opts.env = c.env;
    auto r = in.run(c.args, opts);
    EXPECT_EQ(r.exitCode, 1);
    // Empty standard output shows that the threshold is refused before any report is printed.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_TRUE(has(r.err, "Usage:\n")) << r.err;
  }
}

TEST(CiGate, StrictFailsAfterReportingTheOthers) {
  Inputs in;
  auto lenient = in.run({"verified.zip", "missing.zip"});
  EXPECT_EQ(lenient.exitCode, 0);

  // The missing path does not stop the run: the good archive is still reported, and only then does
  // strict mode turn the result into status 1. The usage is left out because the command line
  // itself was right.
  auto strict = in.run({"--strict", "verified.zip", "missing.zip"});
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_TRUE(has(strict.out, "Artifacts analyzed: 1\n")) << strict.out;
  EXPECT_TRUE(has(strict.err, "Error analyzing missing.zip:\n")) << strict.err;
  EXPECT_TRUE(has(strict.err, "Error: 1 of 2 paths could not be analyzed (--strict)\n")) << strict.err;
  EXPECT_FALSE(has(strict.err, "Usage:")) << strict.err;

  // A failed path outweighs the gate: 1 stays "error".
  auto both = in.run({"--strict", "--fail-under", "100", "plain.zip", "missing.zip"});
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_TRUE(has(both.err, "coverage 0.00% is below 100.00%\n")) << both.err;

  // The unsigned archive has 0 % coverage, yet this passes: strict mode looks at paths that
  // failed, and low coverage matters only with a threshold.
  auto allOk = in.run({"--strict", "verified.zip", "plain.zip"});
  EXPECT_EQ(allOk.exitCode, 0) << allOk.err;
}

TEST(CiReports, SeveralFormatsFromOneAnalysis) {
  Inputs in;
  in.box.dir.write("reports/old.json", "");
  std::string reports = in.box.dir.path() + "/reports";
  // An older file sits at the target, so the JSON parse below succeeds only if it was replaced.
  in.box.dir.write("reports/report.json", "an earlier report");

  // The one format without a file name goes to standard output; the other three are written
  // relative to the sandbox directory.
  auto r = in.run({"-o", "json=reports/report.json", "-o", "yaml=reports/report.yaml", "-o", "csv=reports/r.csv",
                   "-o", "text", "verified.zip", "plain.zip"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Artifacts analyzed: 2\n")) << r.out;
  auto json = nlohmann::json::parse(ReadFile(reports + "/report.json"));
  EXPECT_EQ(json["artifactVerificationCoverage"], 50);
  // The order is that of the arguments. A run over a single path has an "artifact" string in place
  // of this array, as the last check of this test shows.
  EXPECT_EQ(json["artifacts"], nlohmann::json::array({"verified.zip", "plain.zip"}));
  EXPECT_TRUE(has(ReadFile(reports + "/report.yaml"), "artifactVerificationCoverage: 50\n"));
  EXPECT_EQ(ReadFile(reports + "/r.csv"), "Artifact,VerificationCoverage\nSUMMARY,50.00\nverified.zip,100.00\nplain.zip,0.00\n");
  // Nothing beside the reports: the temporary files were renamed away.
  EXPECT_EQ(filesIn(reports), (std::vector<std::string>{"old.json", "r.csv", "report.json", "report.yaml"}));

  // Every report to a file: standard output stays empty.
  auto filesOnly = in.run({"-o", "json=reports/only.json", "plain.zip"});
  EXPECT_EQ(filesOnly.exitCode, 0) << filesOnly.err;
  EXPECT_EQ(filesOnly.out, "");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(reports + "/only.json"))["artifact"], "plain.zip");
}

TEST(CiReports, TargetsThatCannotBeWrittenFailAndLeaveNothing) {
  Inputs in;
  // An ordinary file that one row uses as if it were a directory. Writing it also provides the
  // reports directory that the next lines need.
  in.box.dir.write("reports/keep.txt", "");
  std::string reports = in.box.dir.path() + "/reports";
  fs::create_directory(reports + "/taken.json");  // a directory where the file should go

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-o", "json=missing/report.json"}, "Error: cannot write report missing/report.json: stat missing: "},
      {{"-o", "json=reports/keep.txt/r.json"}, "reports/keep.txt is not a directory"},
      {{"-o", "json=reports/taken.json"}, "Error: cannot write report reports/taken.json: open reports/taken.json: is a directory"},
      {{"-o", "json", "-o", "yaml"}, "Error: only one report can go to standard output, got -o json and -o yaml"},
      {{"-o", "xml=r.xml"}, "Error: unknown report format \"xml\" in -o xml=r.xml: choose text, json, yaml, csv, sarif or cyclonedx"},
      {{"-o", "json="}, "Error: no file named in -o json="},
      {{"-o", "json=r.json", "-o", "yaml=r.json"}, "Error: two reports for one file: r.json"},
      {{"--color", "sometimes"}, "Error: invalid value \"sometimes\" for --color: choose auto, always or never"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto args = c.args;
    args.push_back("plain.zip");
    auto r = in.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    // No report reaches standard output either: a bad target or flag ends the run before anything
    // is printed.
    EXPECT_EQ(r.out, "");
    // All rows share one sandbox, so the same two names must be left after each of them; a stray
    // file from one row would also fail the rows after it.
    EXPECT_EQ(filesIn(reports), (std::vector<std::string>{"keep.txt", "taken.json"}));
    EXPECT_FALSE(fs::exists(in.box.dir.path() + "/r.json"));
    EXPECT_TRUE(in.box.dir.leftovers().empty());
  }
}

TEST(CiQuiet, OnlyTheReportAndErrors) {
  Inputs in;
  WriteFakeOrvcli(in.box.dir);
  // The space after \x04 matters, since a hex escape takes in all hex digits that follow it. The
  // content only begins like a ZIP; the 100 % expected below comes from the signature beside it.
  std::string jar = in.box.artifact("app.jar", "PK\x03\x04 signed content");
  in.box.signDetached(jar, in.box.vendor);

  // The normal run comes first to show that the notice about the organisation is really printed
  // for this jar; without that, its absence in quiet mode would prove nothing.
  auto loud = in.run({"app.jar"});
  ASSERT_EQ(loud.exitCode, 0) << loud.err;
  EXPECT_TRUE(has(loud.out, "Auto-detected organization: acme\n")) << loud.out;

  for (const auto& flag : {"-q", "--quiet"}) {
    SCOPED_TRACE(flag);
    // Quiet also outweighs -v.
    auto quiet = in.run({flag, "-v", "app.jar"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "Artifact: app.jar\nVerification Coverage: 100.00%\n");
    EXPECT_EQ(quiet.err, "");
  }

  // Quiet mode keeps errors. The status is still 0 because one of the two paths succeeded and
  // strict mode is off.
  auto failed = in.run({"-q", "missing.zip", "plain.zip"});
  EXPECT_EQ(failed.exitCode, 0);
  EXPECT_TRUE(has(failed.err, "Error analyzing missing.zip:\n")) << failed.err;
}

TEST(CiColour, FlagsAndVariablesOffATerminal) {
  Inputs in;
  // The unsigned archive's figure between the escape codes for red and for reset.
  const std::string red = "\x1b[31m0.00%\x1b[0m";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Read together, the rows give the order of precedence: --no-color, then --color, then
    // NO_COLOR, then CLICOLOR_FORCE, and no colour in a pipe when none of them is set.
    bool colour;
  } cases[] = {
      {"piped", {}, {}, false},
      {"CLICOLOR_FORCE=1", {}, {{"CLICOLOR_FORCE", "1"}}, true},
      {"CLICOLOR_FORCE=0", {}, {{"CLICOLOR_FORCE", "0"}}, false},
      {"NO_COLOR beats CLICOLOR_FORCE", {}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
      {"--color always", {"--color", "always"}, {{"NO_COLOR", "1"}}, true},
      {"--color never", {"--color=never"}, {{"CLICOLOR_FORCE", "1"}}, false},
      {"--no-color wins over --color", {"--no-color", "--color", "always"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.env = c.env;
    auto args = c.args;
    args.push_back("plain.zip");
    auto r = in.run(args, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(has(r.out, red), c.colour) << r.out;
    // The comparison above looks only for the red figure; an uncoloured run must not contain an
    // escape character anywhere.
    if (!c.colour) {
      EXPECT_FALSE(has(r.out, "\x1b")) << r.out;
    }
  }

  // A report written to a file is never coloured.
  RunOptions forced;
  forced.env = {{"CLICOLOR_FORCE", "1"}};
  // Both the flag and the variable ask for colour, the strongest case for it, and the file must
  // still match the plain text exactly.
  auto r = in.run({"--color", "always", "-o", "text=report.txt", "plain.zip"}, forced);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(in.box.dir.path() + "/report.txt"), "Artifact: plain.zip\nVerification Coverage: 0.00%\n");
}
