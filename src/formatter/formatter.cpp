/*
 * Keeps the results of several inputs in first-seen order, gives the coverage figures that reports
 * share, and picks a formatter by name.
 */
#include "formatter/formatter.h"

namespace tessary::formatter {

// A repeated name swaps in the new result only: the entry keeps its place and its first
// `position`. Setting a, b, a leaves the order a, b.
void ResultMap::set(const std::string& name, analyzer::Result result, size_t position) {
  if (auto at = index_.find(name); at != index_.end()) {
    entries_[at->second].result = std::move(result);
    return;
  }
  // Must run before push_back, while the size is still the new entry's index.
  index_.emplace(name, entries_.size());
  entries_.push_back({name, std::move(result), position});
}

// The pointers lead into entries_, so a later set() that adds an entry may leave them dangling.
std::vector<const analyzer::Result*> ResultMap::results() const {
  std::vector<const analyzer::Result*> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(&e.result);
  return out;
}

double ReportedCoverage(const analyzer::Result& r) { return analyzer::HeadlineCoverage(r); }

double ReportedCoverage(const ResultMap& results) { return analyzer::TallyArtifacts(results.results()).coverage; }

std::unique_ptr<Formatter> New(const std::string& format, bool verbose, bool useColor, bool detailed,
                               const ReportOrigin& origin) {
  if (format == "sarif") return NewSARIFFormatter(origin);
  if (format == "cyclonedx") return NewCycloneDXFormatter(origin);
  if (format == "csv") return NewCSVFormatter(verbose, detailed);
  if (format == "json") return NewJSONFormatter(verbose, detailed);
  if (format == "yaml") return NewYAMLFormatter(verbose, detailed);
  return NewTextFormatter(verbose, useColor, detailed);
}

}  // namespace tessary::formatter
