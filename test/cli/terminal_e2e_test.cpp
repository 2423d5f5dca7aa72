// Colour and spinner through the built binary on a pseudo-terminal: they
// appear on a terminal, and NO_COLOR / --no-color / piping turn them off.
#include <gtest/gtest.h>

#include "support/fake_orvcli.h"
#include "support/pty.h"
#include "support/signing.h"

using namespace tessary::testing;

namespace {

// Plain substring search, used for both presence and absence checks on the captured output.
bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

}  // namespace

TEST(TerminalOutput, ColourAndSpinnerOnlyOnATerminal) {
  SigningSandbox box;
  WriteFakeOrvcli(box.dir);
  std::string jar = box.artifact("app.jar", "PK\x03\x04 signed content");
  box.signDetached(jar, box.vendor);
  // The colour check ties the escape codes to the value: the text must be exactly 100.00% between
  // "set green" and "reset". A row that expects colour therefore also fails if the signed jar
  // isn't fully verified.
  const std::string green = "\x1b[32m100.00%\x1b[0m";
  // Carriage return to column one, then the sequence that erases from the cursor to the end of the
  // line.
  const std::string clearLine = "\r\x1b[K";

  struct Case {
    std::string name;
    std::vector<std::string> extraArgs;
    std::vector<std::string> env;
    // Colour and spinner are switched independently, so the rows need both flags: NO_COLOR=1 gives
    // (false, true), while -q gives (true, false).
    bool colour;
    bool spinner;
  } cases[] = {
      {"terminal", {}, {"TERM=xterm", "NO_COLOR"}, true, true},
      {"NO_COLOR", {}, {"TERM=xterm", "NO_COLOR=1"}, false, true},
      {"CLICOLOR=0", {}, {"TERM=xterm", "NO_COLOR", "CLICOLOR=0"}, false, true},
      {"--color never", {"--color", "never"}, {"TERM=xterm", "NO_COLOR"}, false, true},
      {"--color always beats NO_COLOR", {"--color=always"}, {"TERM=xterm", "NO_COLOR=1"}, true, true},
      {"quiet", {"-q"}, {"TERM=xterm", "NO_COLOR"}, true, false},
      {"dumb terminal", {}, {"TERM=dumb", "NO_COLOR"}, false, true},
      {"--no-color", {"--no-color"}, {"TERM=xterm", "NO_COLOR"}, false, true},
      {"--progress=false", {"--progress=false"}, {"TERM=xterm", "NO_COLOR"}, true, false},
      {"json", {"-o", "json"}, {"TERM=xterm", "NO_COLOR"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{TESSARY_BINARY};
    // The row's options go between the binary and the jar, so the jar is always the last argument.
    argv.insert(argv.end(), c.extraArgs.begin(), c.extraArgs.end());
    argv.push_back(jar);
    std::vector<std::string> env = c.env;
    // The sandbox's bin directory comes first in PATH, so a program placed there is found before
    // one of the same name in the system directories.
    env.push_back("PATH=" + box.dir.bin() + ":/usr/bin:/bin");
    env.push_back("TMPDIR=" + box.dir.tmp());
    auto run = tessary::testsupport::RunInPty(argv, env);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 0) << run->output << run->errors;
    EXPECT_EQ(has(run->output, green), c.colour) << run->output;
    if (!c.colour) {
      // The spinner's erase-line is the only escape sequence left.
      std::string rest = run->output;
      // Each pass removes one four-character sequence and searches again from the start, so the
      // loop ends once none is left, even if a removal joins two halves into a new one.
      for (size_t at; (at = rest.find(clearLine)) != std::string::npos;) rest.erase(at, clearLine.size());
      EXPECT_FALSE(has(rest, "\x1b")) << run->output;
    }
    // The spinner always clears its line when the analysis stops.
    EXPECT_EQ(has(run->output, clearLine), c.spinner) << run->output;
  }

  // The same jar without extra options, with standard output captured instead of a terminal.
  // Looking for the carriage return as well as ESC covers the spinner and not just the colours.
  auto piped = RunTessary(box.dir, {jar});
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_FALSE(has(piped.out, "\x1b"));
  EXPECT_FALSE(has(piped.out, "\r"));
}
