// Text report behaviour the golden files do not pin down: colour decisions,
// thresholds, terminal safety of result texts, and write failures.

#include "fixtures.h"
#include "formatter/text.h"

namespace tessary::formatter::testing {
namespace {

// Checks text reports as strings, escape bytes included. FormatText and FormatTextMultiple run a
// formatter built by the caller into a fresh StringWriter and return what it wrote, so a test can
// render several reports with one formatter and join or compare them. Colour depends on two
// arguments of NewTextFormatterWithColorSupport, the wish and the terminal's support, which keeps
// the outcome independent of where the tests run. The write-failure test swaps in a FailingWriter
// and compares its partial output with a complete report.
std::string FormatText(Formatter& f, const std::string& name, const Result& r) {
  StringWriter out;
  Status written = f.Format(out, name, r);
  EXPECT_TRUE(written) << written.error().message();
  return out.str();
}

// Calls FormatMultiple whatever the map's size. A failed write is recorded, and the text written
// so far is still returned.
std::string FormatTextMultiple(Formatter& f, const ResultMap& m) {
  StringWriter out;
  Status written = f.FormatMultiple(out, m);
  EXPECT_TRUE(written) << written.error().message();
  return out.str();
}

TEST(TextReport, NoEscapeUnlessColourWantedAndSupported) {
  struct Case {
    bool useColor, supported, expectEscapes;
  };
  for (Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}, Case{false, false, false}}) {
    auto f = NewTextFormatterWithColorSupport(true, c.useColor, true, c.supported);
    // Joining both kinds of report lets one search cover both entry points.
    std::string text = FormatTextMultiple(*f, FourResults()) + FormatText(*f, "bundle.zip", MixedZip());
    // Compares two booleans, so missing colour fails when it is expected, just as stray colour
    // fails when it is not.
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.expectEscapes)
        << "useColor=" << c.useColor << " supported=" << c.supported;
  }
  // The factory's text formatter with colour off never colours either.
  auto plain = New("text", false, false, true);
  EXPECT_EQ(FormatTextMultiple(*plain, FourResults()).find('\x1b'), std::string::npos);
}

// The factory does not fail on a name it does not know. The exact string also fixes the short
// single report at two lines.
TEST(TextReport, UnknownFormatNameGivesTextReport) {
  auto f = New("html", false, false, false);
  EXPECT_EQ(FormatText(*f, "app.jar", VerifiedJar()), "Artifact: app.jar\nVerification Coverage: 100.00%\n");
}

// Green starts at 75, yellow at 25, and red lies below. The colour follows the unrounded value:
// 74.999 prints as 75.00% but stays yellow.
TEST(TextReport, CoverageColourThresholds) {
  struct Case {
    double coverage;
    std::string line;
  };
  for (const Case& c : {Case{100, "\x1b[32m100.00%\x1b[0m"}, Case{75, "\x1b[32m75.00%\x1b[0m"},
                        Case{74.999, "\x1b[33m75.00%\x1b[0m"}, Case{25, "\x1b[33m25.00%\x1b[0m"},
                        Case{24.99, "\x1b[31m24.99%\x1b[0m"}, Case{0, "\x1b[31m0.00%\x1b[0m"}}) {
    auto f = NewTextFormatterWithColorSupport(false, true, false, true);
    Result r;
    r.VerificationCoverage = c.coverage;
    // Only the figure is coloured; the reset comes before the newline, so colour cannot run into
    // the next line.
    EXPECT_EQ(FormatText(*f, "x", r), "Artifact: x\nVerification Coverage: " + c.line + "\n") << c.coverage;
  }
}

// The share is printed with one decimal, and the colour codes sit inside the parentheses, around
// the percentage only.
TEST(TextReport, FullyVerifiedShareColour) {
  auto f = NewTextFormatterWithColorSupport(false, true, true, true);
  ResultMap all, none;
  all.set("a.jar", VerifiedJar());
  all.set("b.jar", VerifiedJar());
  none.set("a.jar", UnverifiedJar());
  none.set("b.jar", UnverifiedJar());
  EXPECT_NE(FormatTextMultiple(*f, all).find("Fully built from source by Orvane: 2/2 (\x1b[32m100.0%\x1b[0m)"), std::string::npos);
  EXPECT_NE(FormatTextMultiple(*f, none).find("Fully built from source by Orvane: 0/2 (\x1b[31m0.0%\x1b[0m)"), std::string::npos);
  // One of three gives 33.3%, yellow.
  ResultMap third = none;
  third.set("c.jar", VerifiedJar());
  EXPECT_NE(FormatTextMultiple(*f, third).find("(\x1b[33m33.3%\x1b[0m)"), std::string::npos);
}

// good.jar is listed before bad.jar, so the order is that of insertion, not of the alphabet. Only
// the verified JAR gets a method line, and 1 of 2 gives 50.0%.
TEST(TextReport, TwoUnverifiedJarsAndOneVerifiedTally) {
  auto f = NewTextFormatterWithColorSupport(true, false, false, false);
  ResultMap m;
  m.set("good.jar", VerifiedJar());
  m.set("bad.jar", UnverifiedJar());
  EXPECT_EQ(FormatTextMultiple(*f, m),
            "Artifacts analyzed: 2\n  good.jar, bad.jar\n\nVerification Methods:\n  good.jar: signature verification\n"
            "Overall verification coverage: 50.0%\n(1 of 2 items built from source)\n");
}

// Names and texts from archives can hold escape sequences and broken UTF-8;
// none of it may reach the terminal raw.
TEST(TextReport, ResultTextsCannotDriveTheTerminal) {
  Result r = MixedZip();
  r.Details = "Found \x1b[2J archives\r\nagain";
  r.Coordinates = "org.ex\x1b[31m:a:1";
  r.PrimaryMethod = "sig\x07";
  // "lo\x9b" is cut off before "cal" because c and a are hex digits and would join the escape. A
  // lone \x9b is the one-byte form of the CSI control.
  r.VerificationMethods = {{"sig\x1b", "lo\x9b" "cal", "p\x1b]0;title\x07", "d\x1b[1m"}};
  r.VerificationErrors = {{"net\x1b[5m", "m\x1b", "fix\x1b", "pa\x1b"}};
  r.NestedResults[0].Path = "lib/\x1b]0;pwned\x07evil.jar";
  // This is U+009B in valid UTF-8, so checking the encoding alone would let it through.
  r.NestedResults[0].Details = "\xc2\x9b" "31m";
  r.NestedResults[1].NestedResults[0].Path = "deep\x1b[H";
  ResultMap m;
  m.set("bad\xff\x1b[2Jname.zip", r);
  // Ordinary non-ASCII text has to survive the cleaning; the last check in the loop looks for it.
  m.set("café/ü.jar", VerifiedJar());
  for (bool detailed : {false, true}) {
    // Colour is off, so an escape found in the output can only come from the result texts.
    auto f = NewTextFormatterWithColorSupport(true, false, detailed, false);
    std::string text = FormatText(*f, "bad\xff\x1b[2Jname.zip", r) + FormatTextMultiple(*f, m);
    for (char c : text) {
      // Where char is signed, the bytes of "é" are negative and would wrongly count as below 0x20
      // without this cast.
      auto u = static_cast<unsigned char>(c);
      // Newline is the one control byte allowed, so the \r in Details must not come through.
      EXPECT_FALSE(u < 0x20 && c != '\n') << "control byte " << int(u) << " in:\n" << text;
    }
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);  // C1 CSI
    EXPECT_NE(text.find("café/ü.jar"), std::string::npos);
  }
}

// A JAR's details carry its coordinates on a line of their own; evidence about
// a nested item's temporary copy is told of the item where the user finds it.
TEST(TextReport, MultiLineDetailsAndNestedEvidenceByLocation) {
  Result r;
  r.Details = "No verified artifacts found in ZIP\nMaven artifact: g:a:1";
  NestedResult n;
  // Path is the temporary copy and Location is where the user finds the item; the report should
  // show the latter.
  n.Path = "/tmp/x/tessary-extract-123.zip";
  n.Location = "app.tar!/lib/c.zip";
  n.Details = "No verified artifacts found in ZIP\nMaven artifact: g:c:2";
  n.VerificationMethods = {{"signature", "local", n.Path, "no signature file(s) found for tessary-extract-123.zip"}};
  r.NestedResults = {n};
  auto f = NewTextFormatterWithColorSupport(false, false, true, false);
  std::string text = FormatText(*f, "app.tar", r);
  const auto npos = std::string::npos;
  // Continuation lines align under the text after "Details: ", nine columns in. The nested item
  // below adds its own indent of four, which makes thirteen.
  EXPECT_NE(text.find("\nDetails: No verified artifacts found in ZIP\n         Maven artifact: g:a:1\n"), npos) << text;
  EXPECT_NE(text.find("\n    Details: No verified artifacts found in ZIP\n             Maven artifact: g:c:2\n"), npos)
      << text;
  // The evidence names the temporary file, and the report puts the last part of Location in its
  // place.
  EXPECT_NE(text.find("no signature file(s) found for c.zip\n"), npos) << text;
  EXPECT_NE(text.find("Path: app.tar!/lib/c.zip\n"), npos) << text;
  EXPECT_EQ(text.find("tessary-extract"), npos) << text;
  EXPECT_EQ(text.find("\xef\xbf\xbd"), npos) << text;
}

// A failed write ends the report at once with the writer's own error, and
// what went out before stays as it was.
TEST(TextReport, WriteFailureStopsWithWritersError) {
  auto f = NewTextFormatterWithColorSupport(true, true, true, true);
  ResultMap m = FourResults();
  // Reference output from the same formatter and map; the comparisons below need rendering to be
  // repeatable.
  const std::string full = FormatTextMultiple(*f, m);
  const std::string single = FormatText(*f, "bundle.zip", MixedZip());
  // Each round lets one more write succeed, so the failure visits every write in turn. The loop
  // ends when the whole report gets through.
  for (int ok = 0;; ++ok) {
    FailingWriter w(ok);
    Status written = f->FormatMultiple(w, m);
    if (written) {
      EXPECT_EQ(w.written(), full);
      // Shows that the report goes out in many writes; with a single one, the prefix checks would
      // have next to nothing to test.
      EXPECT_GT(ok, 10);
      break;
    }
    EXPECT_EQ(written.error().message(), "disk full");
    // rfind with position 0 tests only the start of the string, so this means "full begins with
    // what was written".
    EXPECT_EQ(full.rfind(w.written(), 0), 0u) << "not a prefix after " << ok << " writes";
    EXPECT_LT(w.written().size(), full.size());
  }
  // The single report must need more than three writes, or this call would succeed and the
  // assertion below would fail.
  FailingWriter w(3);
  Status written = f->Format(w, "bundle.zip", MixedZip());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "disk full");
  EXPECT_EQ(single.rfind(w.written(), 0), 0u);
}

}  // namespace
}  // namespace tessary::formatter::testing
