// What reaches standard output and the terminal through the built binary:
// machine-readable reports own standard output, the spinner never leaves
// stray lines on a narrow terminal, and names from archives never drive it.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_orvcli.h"
#include "support/pty.h"
#include "support/signing.h"

using namespace tessary::testing;

namespace {

bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

// Writes a ZIP with python's zipfile: `entries` is a Python expression of a
// list of (name, bytes) pairs, `inner` a ZIP's bytes available to it.
std::string WriteZip(const TestDir& dir, const std::string& name, const std::string& entries) {
  const std::string out = dir.path() + "/" + name;
  const std::string script = dir.write(name + ".py",
                                       "import io, sys, zipfile\n"
                                       "b = io.BytesIO()\n"
                                       "with zipfile.ZipFile(b, 'w') as z: z.writestr('readme.txt', 'hello')\n"
                                       "inner = b.getvalue()\n"
                                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                       "    for n, data in " + entries + ": z.writestr(n, data)\n");
  const std::string cmd = "python3 '" + script + "' '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

}  // namespace

// With -o json|yaml|csv the organisation line and every verbose line go to
// standard error, so standard output parses; text keeps them on standard output.
TEST(Streams, MachineReadableReportsOwnStandardOutput) {
  SigningSandbox box;
  WriteFakeOrvcli(box.dir);
  std::string jar = box.artifact("app.jar", "PK\x03\x04 signed content");
  box.signDetached(jar, box.vendor);

  for (const std::string format : {"json", "yaml", "csv"}) {
    SCOPED_TRACE(format);
    auto r = RunTessary(box.dir, {"-v", "-o", format, jar});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Auto-detected organization: acme\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Tessary version ")) << r.err;
    EXPECT_TRUE(has(r.err, "Analyzing " + jar + "...\n")) << r.err;
    EXPECT_FALSE(has(r.out, "organization")) << r.out;
    if (format == "json") {
      nlohmann::json doc;
      ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;
      EXPECT_EQ(doc["artifact"], jar);
    } else if (format == "yaml") {
      YAML::Node doc;
      ASSERT_NO_THROW(doc = YAML::Load(r.out)) << r.out;
      EXPECT_EQ(doc["artifact"].as<std::string>(), jar);
    } else {
      EXPECT_EQ(r.out.rfind("Artifact,VerificationCoverage\n", 0), 0u) << r.out;
      EXPECT_FALSE(has(r.out, "Analyzing")) << r.out;
    }
  }

  auto text = RunTessary(box.dir, {"-v", jar});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out.rfind("Tessary version ", 0), 0u) << text.out;
  EXPECT_TRUE(has(text.out, "Auto-detected organization: acme\nAnalyzing " + jar)) << text.out;
}

// Entry names carrying escape sequences (one sets the terminal's title) reach
// neither stream raw under -v, in text or machine-readable runs.
TEST(Streams, HostileEntryNamesAreSanitisedInVerboseLines) {
  TestDir dir;
  const std::string zip = WriteZip(dir, "outer.zip",
                                   "[('x\\x1b]0;PWNED\\x07good.zip', inner), ('y\\x1b[2J\\napp.jar', b'PK\\x03\\x04')]");
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"-v"}, {"-v", "-o", "json"}}) {
    auto args = flags;
    args.push_back(zip);
    auto r = RunTessary(dir, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string& diagnostics = flags.size() == 1 ? r.out : r.err;
    EXPECT_TRUE(has(diagnostics, "No signature file(s) found for ")) << diagnostics;
    EXPECT_TRUE(has(diagnostics, "x\uFFFD]0;PWNED\uFFFDgood.zip")) << diagnostics;
    // The line feed inside a name must not start a line of its own.
    EXPECT_TRUE(has(diagnostics, "y\uFFFD[2J\uFFFDapp.jar")) << diagnostics;
    for (const std::string* s : {&r.out, &r.err}) {
      EXPECT_FALSE(has(*s, "\x1b")) << *s;
      EXPECT_FALSE(has(*s, "\x07")) << *s;
    }
  }
}

// A missing path named with an escape sequence comes back in the error block
// without it.
TEST(Streams, UsersPathsInErrorBlocksAreSanitised) {
  TestDir dir;
  const std::string missing = dir.path() + "/gone\x1b]0;PWNED\x07.zip";
  const std::string other = dir.path() + "/also\x1b[2J-gone.zip";
  auto r = RunTessary(dir, {missing, other});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.err, "Error analyzing " + dir.path() + "/gone\uFFFD]0;PWNED\uFFFD.zip:\n")) << r.err;
  EXPECT_TRUE(has(r.err, "Error: ")) << r.err;
  const std::string blocks = r.err.substr(0, r.err.find("Usage:"));
  EXPECT_FALSE(has(blocks, "\x1b")) << blocks;
  EXPECT_FALSE(has(blocks, "\x07")) << blocks;
}

// On a 70-column terminal: the spinner's clears leave no blank lines before
// the report, however many nested analyses start and stop it, and every
// spinner line stays narrower than the terminal.
TEST(Streams, SpinnerOnANarrowTerminal) {
  FakeCosignOptions slow;
  slow.sleepSeconds = 0.6;
  SigningSandbox box(slow);
  WriteFakeOrvcli(box.dir);

  std::string entries = "[";
  for (int i = 0; i < 20; ++i) entries += "('nested-" + std::to_string(i) + ".zip', inner), ";
  entries += "]";
  const std::string zip = WriteZip(box.dir, "twenty.zip", entries);
  const std::string jar = box.artifact(std::string(90, 'j') + ".jar", "PK\x03\x04 signed content");
  box.signDetached(jar, box.vendor);

  std::vector<std::string> env{"TERM=xterm", "NO_COLOR=1", "PATH=" + box.dir.bin() + ":/usr/bin:/bin",
                               "TMPDIR=" + box.dir.tmp()};
  for (const std::string& path : {zip, jar}) {
    SCOPED_TRACE(path);
    auto run = tessary::testsupport::RunInPty({TESSARY_BINARY, "--parent", "acme", path}, env, std::chrono::seconds(60),
                                              tessary::testsupport::PtyStderr::Separate, 70);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->exitCode, 0) << run->output << run->errors;
    const std::string& out = run->output;
    const size_t report = out.find("Artifact: ");
    ASSERT_NE(report, std::string::npos) << out;
    EXPECT_FALSE(has(out.substr(0, report), "\n")) << out;
    EXPECT_TRUE(has(out, "\r\x1b[K")) << out;
    // Two report lines, and nothing after them.
    EXPECT_TRUE(has(out.substr(report), "\nVerification Coverage: ")) << out;
    size_t lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, 2u) << out;

    // Every spinner line: at most 69 characters after its carriage return.
    std::string spinner = out.substr(0, report);
    for (size_t at = 0; (at = spinner.find("\x1b[K")) != std::string::npos;) spinner.erase(at, 3);
    size_t start = 0;
    for (size_t i = 0; i <= spinner.size(); ++i) {
      if (i == spinner.size() || spinner[i] == '\r') {
        size_t columns = 0;
        for (size_t k = start; k < i; ++k) columns += (static_cast<unsigned char>(spinner[k]) & 0xC0) != 0x80;
        EXPECT_LE(columns, 69u) << spinner.substr(start, i - start);
        start = i + 1;
      }
    }
    if (path == jar) {
      EXPECT_TRUE(has(spinner, " Verifying signatures [")) << "the cosign run lasts several ticks: " << out;
    }
  }
}
