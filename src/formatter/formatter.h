#pragma once
// Report formatters: "text" (default, the only one with colour), "json",
// "yaml" and "csv", and for other tools "sarif" (code scanning) and
// "cyclonedx" (SBOM platforms). Each writes one result or the joint report
// of several.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyzer/result.h"
#include "platform/error.h"
#include "platform/writer.h"

namespace tessary::formatter {

// What a run over a list of inputs that may be split among machines records
// beside its results, so that the shares' detailed JSON reports can be joined
// into the one report a single run would have written: the version, a digest
// of the settings that change verdicts, how many inputs the whole list has,
// and the inputs that could not be analysed (each at its place in the list).
struct RunRecord {
  struct Failure {
    size_t position = 0;
    std::string input;
    std::string error;
  };
  std::string toolVersion;
  std::string settingsDigest;
  size_t inputs = 0;
  std::string shard;  // "I/N" for one share; empty for the whole list
  std::vector<Failure> failures;
};

// Results of several inputs keyed by the path as the user typed it, kept in
// command-line order of first appearance; a repeated path keeps the later result.
class ResultMap {
public:
  struct Entry {
    std::string name;
    analyzer::Result result;
    size_t position = 0;  // the input's place in the whole list (RunRecord)
  };
  void set(const std::string& name, analyzer::Result result, size_t position = 0);
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::vector<const analyzer::Result*> results() const;

  // Set by runs over a list that may be split: the detailed JSON report then
  // carries it, each result's position and what its record leaves out.
  std::optional<RunRecord> run;

private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;  // name to entry: an inventory holds many
};

class Formatter {
public:
  virtual ~Formatter() = default;
  // Report of one result; fails only when writing fails.
  virtual Status Format(Writer& w, const std::string& artifact, const analyzer::Result& result) = 0;
  // Joint report of several results.
  virtual Status FormatMultiple(Writer& w, const ResultMap& results) = 0;
};

// The coverage every report and the gate give for one result (its headline:
// an environment's or image's own share, else the roll-up of its tree); for
// several results, the tally's coverage.
double ReportedCoverage(const analyzer::Result& result);
double ReportedCoverage(const ResultMap& results);

// Who wrote a report and when, for the formats that say so. Without a
// time stamp none is written, so the same input gives the same bytes.
struct ReportOrigin {
  std::string toolName = "tessary";
  std::string toolVersion;
  std::optional<int64_t> timestamp;  // seconds since the epoch (SOURCE_DATE_EPOCH)
};

// "csv", "json", "yaml", "sarif", "cyclonedx" pick those formatters;
// anything else the text one.
std::unique_ptr<Formatter> New(const std::string& format, bool verbose, bool useColor, bool detailed,
                               const ReportOrigin& origin = {});

std::unique_ptr<Formatter> NewTextFormatter(bool verbose, bool useColor, bool detailed);
std::unique_ptr<Formatter> NewJSONFormatter(bool verbose, bool detailed);
std::unique_ptr<Formatter> NewYAMLFormatter(bool verbose, bool detailed);
std::unique_ptr<Formatter> NewCSVFormatter(bool verbose, bool detailed);
// SARIF 2.1.0: one run, one result per artifact or package not proved.
std::unique_ptr<Formatter> NewSARIFFormatter(const ReportOrigin& origin);
// CycloneDX 1.5 JSON: one BOM of the analysed artifacts and all they hold.
std::unique_ptr<Formatter> NewCycloneDXFormatter(const ReportOrigin& origin);

}  // namespace tessary::formatter
