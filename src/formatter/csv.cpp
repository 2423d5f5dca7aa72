/*
 * Writes analysis results as CSV, for one artifact or a named set, in a short two-column layout or
 * a detailed one picked at construction. Each row goes from writeRow through csvRow, which does
 * the quoting, to the Writer; the first failed write ends the report, and rows already written
 * stay in the output. Short layouts carry the headline coverage, while detailed ones put an
 * artifact's own coverage beside the overall figure. Nested results become one joined field in the
 * detailed single report and indented rows in the detailed multiple one.
 */
#include <string_view>
#include <vector>

#include "formatter/formatter.h"
#include "formatter/report.h"
#include "platform/utf8.h"

namespace tessary::formatter {

using analyzer::NestedResult;
using analyzer::Result;

namespace {

// Matches the set of Go's unicode.IsSpace, since needsQuotes follows Go's rule. U+2000 to U+200A
// are tested as a range in the default branch; the zero width space U+200B lies just outside it.
bool isUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Quoting as Go's encoding/csv decides it; `\.` alone would end a
// PostgreSQL COPY stream, hence its quotes.
bool needsQuotes(std::string_view field) {
  // Rows here have at least two fields, so an empty one still shows by its commas.
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  uint32_t first = 0;
  // Only the first character counts: " a" is quoted, "a " is not. A decode result of 0 leaves the
  // field bare.
  return utf8::DecodeAt(field, 0, first) != 0 && isUnicodeSpace(first);
}

std::string csvRow(const std::vector<std::string>& fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += ',';
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      row += f;
      continue;
    }
    row += '"';
    for (char c : f) {
      // An inner quote is doubled, so a,"b" comes out as "a,""b""". Line breaks inside a field are
      // kept as they are.
      if (c == '"') row += '"';
      row += c;
    }
    row += '"';
  }
  row += '\n';
  return row;
}

std::string coverage(double v) { return Fixed(v, 2); }

// Rows go out one write each, so a failure is reported by the step whose
// row failed.
Status writeRow(Writer& w, const std::vector<std::string>& fields, std::string_view failure) {
  if (auto st = w.write(csvRow(fields)); !st) return Fail(Error::Wrap(st.error(), failure));
  return {};
}

// Where a nested result is, as the user can find it ("app.war!/lib/a.jar"):
// its path is often a temporary copy that is gone once the run ends.
const std::string& shownName(const NestedResult& n) { return n.Location.empty() ? n.Path : n.Location; }

// Depth-first rows for a tree of nested results, indented two blanks per level.
Status writeNested(Writer& w, const std::vector<NestedResult>& nested, int depth) {
  for (const auto& n : nested) {
    std::string label = std::string(static_cast<size_t>(depth) * 2, ' ') + "- " + shownName(n);
    // The four fields must line up with the "Artifact" header that FormatMultiple writes; the
    // overall column stays empty for nested results. The label starts with blanks from depth 1 on,
    // so csvRow always quotes it.
    TRY_STATUS(writeRow(w, {label, coverage(n.VerificationCoverage), "", n.Details}, "failed to write nested result"));
    // Children follow their parent's row at once, since only order and indent show which result
    // holds which.
    TRY_STATUS(writeNested(w, n.NestedResults, depth + 1));
  }
  return {};
}

class CSVFormatter final : public Formatter {
public:
  CSVFormatter(bool verbose, bool detailed) : verbose_(verbose), detailed_(detailed) {}

  Status Format(Writer& w, const std::string& artifact, const Result& r) override {
    if (!detailed_) {
      TRY_STATUS(writeRow(w, {"Artifact", "VerificationCoverage"}, "failed to write CSV header"));
      return writeRow(w, {artifact, coverage(analyzer::HeadlineCoverage(r))}, "failed to write CSV data");
    }
    double overall = analyzer::CalculateOverallVerificationCoverage(r);
    TRY_STATUS(writeRow(w, {"Artifact", "ArtifactVerificationCoverage", "OverallVerificationCoverage", "Details", "NestedArchives"},
                        "failed to write CSV header"));
    std::string nested;
    // Only direct children are listed, as "a.jar (X%); b.jar (Y%)"; deeper levels get no entry of
    // their own.
    for (const auto& n : r.NestedResults) {
      if (!nested.empty()) nested += "; ";
      nested += shownName(n) + " (" + Fixed(n.VerificationCoverage, 2) + "%)";
    }
    return writeRow(w, {artifact, coverage(r.VerificationCoverage), coverage(overall), r.Details, nested}, "failed to write CSV data");
  }

  Status FormatMultiple(Writer& w, const ResultMap& results) override {
    // Tallied before any row is written, because the summary row stands above the artifact rows.
    analyzer::Tally t = analyzer::TallyArtifacts(results.results());
    if (!detailed_) {
      TRY_STATUS(writeRow(w, {"Artifact", "VerificationCoverage"}, "failed to write CSV header"));
      TRY_STATUS(writeRow(w, {"SUMMARY", coverage(t.coverage)}, "failed to write CSV summary"));
      for (const auto& entry : results.entries()) {
        double headline = analyzer::HeadlineCoverage(entry.result);
        TRY_STATUS(writeRow(w, {entry.name, coverage(headline)}, "failed to write CSV data"));
      }
      return {};
    }
    TRY_STATUS(writeRow(w, {"Section", "VerificationCoverage", "VerifiedItems", "TotalItems", "FullyVerified", "PartiallyVerified", "NotVerified"},
                        "failed to write CSV header"));
    TRY_STATUS(writeRow(w, {"SUMMARY", coverage(t.coverage), std::to_string(t.verifiedItems), std::to_string(t.items),
                            std::to_string(t.fully), std::to_string(t.partially), std::to_string(t.notVerified)},
                        "failed to write CSV summary"));
    // Seven empty fields give a line of six commas, as wide as the summary above; the artifact
    // rows below have four fields.
    TRY_STATUS(writeRow(w, std::vector<std::string>(7), "failed to write CSV separator"));
    TRY_STATUS(writeRow(w, {"Artifact", "ArtifactVerificationCoverage", "OverallVerificationCoverage", "Details"},
                        "failed to write CSV header"));
    for (const auto& entry : results.entries()) {
      const Result& r = entry.result;
      double overall = analyzer::CalculateOverallVerificationCoverage(r);
      TRY_STATUS(writeRow(w, {entry.name, coverage(r.VerificationCoverage), coverage(overall), r.Details}, "failed to write CSV data"));
      // Wrapped here rather than inside the recursion, so this outer message is added once however
      // deep the failing row lies.
      if (auto st = writeNested(w, r.NestedResults, 1); !st) return Fail(Error::Wrap(st.error(), "failed to write nested results"));
    }
    return {};
  }

private:
  [[maybe_unused]] bool verbose_;
  bool detailed_;
};

}  // namespace

// The formatter keeps no state between calls beyond its two flags, so one object can write several
// reports.
std::unique_ptr<Formatter> NewCSVFormatter(bool verbose, bool detailed) {
  return std::make_unique<CSVFormatter>(verbose, detailed);
}

}  // namespace tessary::formatter
