#include "formatter/text.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "formatter/report.h"
#include "platform/terminal.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::formatter {

using analyzer::NestedResult;
using analyzer::Result;
using terminal::Sgr;

namespace {

// The parentheses matter: with braces the same arguments would make a string of two characters
// instead of 62 dashes.
const std::string kRule(62, '-');

// Every text taken from a result may come from an archive entry name, so it
// is made harmless for the terminal before it is shown.
std::string S(std::string_view text) { return terminal::Sanitize(text); }

// Writes lines to the report; colour is decided once per operation.
class Lines {
public:
  // Keeps a reference to the Writer, so a Lines object must not outlive the call it was made for.
  Lines(Writer& w, bool color) : w_(w), color_(color) {}

  Status line(std::string_view text) {
    std::string out(text);
    out += '\n';
    return w_.write(out);
  }

  // With colour off the text comes back unchanged, so callers need not ask which mode is on.
  std::string paint(std::string_view text, Sgr code) const {
    return color_ ? terminal::Colorize(text, code) : std::string(text);
  }

  // Green from 75, yellow from 25, red below.
  std::string coverage(double value, int decimals) const {
    // The limits are tested on the value before rounding: 74.96 with one decimal reads "75.0%" but
    // is still yellow. NaN fails both tests and ends up red.
    Sgr code = value >= 75 ? Sgr::Green : value >= 25 ? Sgr::Yellow : Sgr::Red;
    return paint(Fixed(value, decimals) + "%", code);
  }

private:
  Writer& w_;
  bool color_;
};

// A method as one line, not yet made harmless for the terminal.
std::string rawMethodLine(const analyzer::VerificationMethod& m) {
  // Left raw because writeNested must run placed() over it first; sanitising could alter a path so
  // that it is no longer found in the text.
  std::string line = m.Type + " (" + m.Location + ")";
  if (!m.Details.empty()) line += ": " + m.Details;
  return line;
}

std::string methodLine(const analyzer::VerificationMethod& m) { return S(rawMethodLine(m)); }

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search goes on after the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa" and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The last name of a location: what follows its last "/" (a member's own
// name also after "!/").
std::string_view lastName(std::string_view location) {
  // "app.tar!/lib/x.jar" gives "x.jar", and a location ending in "/" gives an empty name. The
  // result points into the argument, which must live as long as it is used.
  auto slash = location.rfind('/');
  return slash == std::string_view::npos ? location : location.substr(slash + 1);
}

// What the analysis said about its temporary copy of a nested item, said of
// the item where the user finds it: the copy's path (and paths beside it)
// become the location, and a copy made under a random name (a TAR member)
// takes the member's own name. The report is then the same on every run.
std::string placed(const NestedResult& n, const std::string& text) {
  const std::string& analysed = n.AnalysedPath.empty() ? n.Path : n.AnalysedPath;
  if (n.Location.empty() || analysed.empty()) return text;
  std::string out = replaceAll(text, analysed, n.Location);
  std::string_view copy = lastName(analysed), own = lastName(n.Location);
  if (!copy.empty() && !own.empty() && copy != own) out = replaceAll(std::move(out), copy, own);
  return out;
}

// Details may run over several lines (a JAR's adds its Maven coordinates on a
// line of their own): each further line is aligned under the first rather
// than shown as a replaced control character.
Status detailsLines(Lines& out, const std::string& lead, const std::string& details) {
  size_t start = 0;
  std::string prefix = lead + "Details: ";
  for (;;) {
    size_t end = details.find('\n', start);
    std::string_view part = std::string_view(details).substr(start, end == std::string::npos ? end : end - start);
    TRY_STATUS(out.line(prefix + S(part)));
    if (end == std::string::npos) return {};
    prefix = lead + std::string(9, ' ');
    start = end + 1;
  }
}

std::string coordinatesLine(const Lines& out, const std::string& coordinates) {
  std::string_view label = coordinates.find("==") != std::string::npos ? "Python package" : "Maven artifact";
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  return std::string(label) + ": " + out.paint(S(coordinates), Sgr::Bold);
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
}

// The verified test comes first, so the middle case takes only coverages above zero that
// IsVerified turns down; zero is left for the last line.
std::string nestedStatus(const Lines& out, double coverage) {
  if (analyzer::IsVerified(coverage)) return out.paint("Verified as built from source", Sgr::Green);
  if (coverage > 0)
    return out.paint("Partially verified (" + out.paint(Fixed(coverage, 2) + "%", Sgr::Yellow) + ")", Sgr::Yellow);
  return out.paint("Not verified", Sgr::Red);
}

Status writeNested(Lines& out, const NestedResult& n, int depth) {
  std::string ind(static_cast<size_t>(depth) * 2, ' ');
  // Where the user finds the item; the path the analysis used may be a
  // temporary file, random and gone by the time the report is read.
  TRY_STATUS(out.line(ind + "- " + S(n.Location.empty() ? n.Path : n.Location)));
  TRY_STATUS(out.line(ind + "  Status: " + nestedStatus(out, n.VerificationCoverage)));
  TRY_STATUS(detailsLines(out, ind + "  ", placed(n, n.Details)));
  if (!n.Coordinates.empty())
    TRY_STATUS(out.line(ind + "  " + coordinatesLine(out, n.Coordinates)));
  if (!n.VerificationMethods.empty()) {
    TRY_STATUS(out.line(ind + "  Verification Methods:"));
    for (const auto& m : n.VerificationMethods) {
      TRY_STATUS(out.line(ind + "    - " + S(placed(n, rawMethodLine(m)))));
      if (!m.Path.empty())
        TRY_STATUS(out.line(ind + "      Path: " + S(placed(n, m.Path))));
    }
  }
  if (!n.NestedResults.empty()) {
    TRY_STATUS(out.line(ind + "  Nested Archives:"));
    for (const auto& child : n.NestedResults)
      TRY_STATUS(writeNested(out, child, depth + 1));
  }
  return {};
}

// Errors grouped by type; groups in order of their type's first appearance.
Status writeIssues(Lines& out, const std::vector<analyzer::VerificationError>& errors) {
  std::vector<std::string> types;
  for (const auto& err : errors)
    if (std::find(types.begin(), types.end(), err.Type) == types.end()) types.push_back(err.Type);
  for (const auto& type : types) {
    std::string heading = S(type);
    if (!heading.empty() && heading[0] >= 'a' && heading[0] <= 'z') heading[0] = static_cast<char>(heading[0] - 'a' + 'A');
    TRY_STATUS(out.line("  " + heading + " errors:"));
    for (const auto& err : errors) {
      if (err.Type != type) continue;
      TRY_STATUS(out.line("    - " + S(err.Path) + ": " + S(err.Message)));
      if (!err.Remediation.empty())
        TRY_STATUS(out.line("      Fix: " + S(err.Remediation)));
    }
  }
  return {};
}

Status writeDetailed(Lines& out, const Result& r) {
  analyzer::ItemCount counted = analyzer::HeadlineItems(r);
  TRY_STATUS(out.line("Verified packages: " + std::to_string(counted.verified) + " of " + std::to_string(counted.items)));
  TRY_STATUS(detailsLines(out, "", r.Details));
  if (!r.Coordinates.empty())
    TRY_STATUS(out.line(coordinatesLine(out, r.Coordinates)));
  if (!r.PrimaryMethod.empty())
    TRY_STATUS(out.line("Primary Verification Method: " + S(r.PrimaryMethod)));
  if (!r.VerificationMethods.empty()) {
    TRY_STATUS(out.line("Verification Methods:"));
    for (const auto& m : r.VerificationMethods) {
      TRY_STATUS(out.line("  - " + methodLine(m)));
      if (!m.Path.empty())
        TRY_STATUS(out.line("    Path: " + S(m.Path)));
    }
  }
  if (!r.NestedResults.empty()) {
    TRY_STATUS(out.line("Nested Archives:"));
    for (const auto& n : r.NestedResults)
      TRY_STATUS(writeNested(out, n, 1));
  }
  return {};
}

class TextFormatter final : public Formatter {
public:
  TextFormatter(bool verbose, bool useColor, bool detailed, std::optional<bool> colorSupported)
      : verbose_(verbose), useColor_(useColor), detailed_(detailed), colorSupported_(colorSupported) {}

  Status Format(Writer& w, const std::string& artifact, const Result& result) override {
    Lines out(w, colorOn());
    return formatOne(out, artifact, result);
  }

  Status FormatMultiple(Writer& w, const ResultMap& results) override {
    Lines out(w, colorOn());
    analyzer::Tally t = analyzer::TallyArtifacts(results.results());
    size_t count = results.size();
    TRY_STATUS(out.line("Artifacts analyzed: " + std::to_string(count)));
    if (!detailed_) {
      std::string names;
      for (const auto& entry : results.entries()) names += (names.empty() ? "  " : ", ") + S(entry.name);
      TRY_STATUS(out.line(names));
      bool heading = false;
      for (const auto& entry : results.entries()) {
        const Result& r = entry.result;
        if (!analyzer::IsVerified(analyzer::HeadlineCoverage(r)) || r.PrimaryMethod.empty()) continue;
        if (!heading) {
          TRY_STATUS(out.line(""));
          TRY_STATUS(out.line("Verification Methods:"));
          heading = true;
        }
        TRY_STATUS(out.line("  " + S(entry.name) + ": " + S(r.PrimaryMethod)));
      }
    }
    TRY_STATUS(out.line("Overall verification coverage: " + out.coverage(t.coverage, 1)));
    if (verbose_)
      TRY_STATUS(out.line("(" + std::to_string(t.verifiedItems) + " of " + std::to_string(t.items) + " items built from source)"));
    if (!detailed_) return {};

    Sgr fullyColor = t.fully == 0 ? Sgr::Red : static_cast<size_t>(t.fully) == count ? Sgr::Green : Sgr::Yellow;
    std::string fullyPercent = out.paint(Fixed(FullyVerifiedPercent(t.fully, count), 1) + "%", fullyColor);
    for (const std::string& text :
         {std::string(), "Summary of " + std::to_string(count) + " artifacts:", kRule,
          "Fully built from source by Orvane: " + std::to_string(t.fully) + "/" + std::to_string(count) + " (" + fullyPercent + ")",
          "Partially built from source by Orvane: " + std::to_string(t.partially),
          "Not built from source by Orvane: " + std::to_string(t.notVerified), kRule, std::string()})
      TRY_STATUS(out.line(text));
    bool first = true;
    for (const auto& entry : results.entries()) {
      if (!first)
        for (const std::string& text : {std::string(), kRule, std::string()})
          TRY_STATUS(out.line(text));
      first = false;
      TRY_STATUS(formatOne(out, entry.name, entry.result));
    }
    return {};
  }

private:
  bool colorOn() const {
    // With useColor_ off the terminal is not asked at all. Detection looks at standard output,
    // whichever Writer is in use.
    return useColor_ && (colorSupported_ ? *colorSupported_ : terminal::StdoutSupportsColor());
  }

  Status formatOne(Lines& out, const std::string& artifact, const Result& r) const {
    TRY_STATUS(out.line("Artifact: " + S(artifact)));
    if (r.Details == analyzer::vocab::kNoArtifactsInDirectory) {
      TRY_STATUS(out.line("Status: No artifacts found to analyze"));
    } else {
      TRY_STATUS(out.line("Verification Coverage: " + out.coverage(analyzer::HeadlineCoverage(r), 2)));
      if (!r.VerificationErrors.empty()) {
        TRY_STATUS(out.line(""));
        TRY_STATUS(out.line("Verification Issues:"));
        TRY_STATUS(writeIssues(out, r.VerificationErrors));
      }
    }
    if (detailed_) return writeDetailed(out, r);
    return {};
  }

  bool verbose_;
  bool useColor_;
  bool detailed_;
  std::optional<bool> colorSupported_;
};

}  // namespace

std::unique_ptr<Formatter> NewTextFormatter(bool verbose, bool useColor, bool detailed) {
  // Without a value, colour support is detected anew for each report, not when the formatter is
  // made.
  return std::make_unique<TextFormatter>(verbose, useColor, detailed, std::nullopt);
}

std::unique_ptr<Formatter> NewTextFormatterWithColorSupport(bool verbose, bool useColor, bool detailed, bool colorSupported) {
  return std::make_unique<TextFormatter>(verbose, useColor, detailed, colorSupported);
}

}  // namespace tessary::formatter
