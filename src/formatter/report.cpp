#include "formatter/report.h"

#include <cmath>
#include <cstdio>

#include "analyzer/package_url.h"

namespace tessary::formatter {

using analyzer::NestedResult;
using analyzer::Result;
using doc::Value;

namespace {

// All four members are written even when empty, in both styles. The JSON keys are capitalised
// here, unlike the camel case that nestedRecord uses around them.
Value methodRecord(const analyzer::VerificationMethod& m, KeyStyle style) {
  bool json = style == KeyStyle::JSON;
  return Value::Object()
      .add(json ? "Type" : "type", Value::String(m.Type))
      .add(json ? "Location" : "location", Value::String(m.Location))
      .add(json ? "Path" : "path", Value::String(m.Path))
      .add(json ? "Details" : "details", Value::String(m.Details));
}

Value errorRecord(const analyzer::VerificationError& e, KeyStyle style) {
  bool json = style == KeyStyle::JSON;
  return Value::Object()
      .add(json ? "Type" : "type", Value::String(e.Type))
      .add(json ? "Message" : "message", Value::String(e.Message))
      .add(json ? "Remediation" : "remediation", Value::String(e.Remediation))
      .add(json ? "Path" : "path", Value::String(e.Path));
}

// Builds the whole list at once, so nothing in the returned Value refers to `items`; nested
// results take the generated way instead.
template <class T, class F>
Value listOf(const std::vector<T>& items, F&& record) {
  Value list = Value::Array();
  for (const auto& item : items) list.push(record(item));
  return list;
}

// Declared ahead because nestedRecords and nestedRecord call each other, one level of the tree at
// a time.
Value nestedRecord(const NestedResult& n, KeyStyle style);

// The records of nested results, each made only while it is written: a report
// of tens of thousands of nested archives never holds their documents at once.
Value nestedRecords(const std::vector<NestedResult>& list, KeyStyle style) {
  // `list` is held by reference and read only when record `i` is asked for; `style` is copied
  // because this call has long returned by then.
  return Value::Generated(list.size(), [&list, style](size_t i) { return nestedRecord(list[i], style); });
}

Value nestedRecord(const NestedResult& n, KeyStyle style) {
  auto method = [style](const analyzer::VerificationMethod& m) { return methodRecord(m, style); };
  auto error = [style](const analyzer::VerificationError& e) { return errorRecord(e, style); };
  Value v = Value::Object();
  v.add("path", Value::String(n.Path));
  // Added beside "path" for the reader; items that have none (packages of an
  // environment) leave it out in both styles, so older readers see no change.
  if (!n.Location.empty()) v.add("location", Value::String(n.Location));
  // The package URL goes beside the coordinates it is made from; like the
  // location, it is left out where there is none.
  std::string purl = analyzer::PackageURL(n);
  if (style == KeyStyle::YAML) {
    v.add("verificationcoverage", Value::Number(n.VerificationCoverage))
        .add("details", Value::String(n.Details))
        .add("coordinates", Value::String(n.Coordinates));
    if (!purl.empty()) v.add("purl", Value::String(purl));
    return v.add("nestedresults", nestedRecords(n.NestedResults, style))
        .add("verificationmethods", listOf(n.VerificationMethods, method))
        .add("verificationmethod", Value::String(n.VerificationMethod))
        .add("verificationerrors", listOf(n.VerificationErrors, error));
  }
  v.add("verificationCoverage", Value::Number(n.VerificationCoverage))
      .add("details", Value::String(n.Details));
  if (!n.Coordinates.empty()) v.add("coordinates", Value::String(n.Coordinates));
  if (!purl.empty()) v.add("purl", Value::String(purl));
  if (!n.NestedResults.empty()) v.add("nestedResults", nestedRecords(n.NestedResults, style));
  if (!n.VerificationMethods.empty()) v.add("verificationMethods", listOf(n.VerificationMethods, method));
  if (!n.VerificationMethod.empty()) v.add("verificationMethod", Value::String(n.VerificationMethod));
  if (!n.VerificationErrors.empty()) v.add("verificationErrors", listOf(n.VerificationErrors, error));
  return v;
}

Value artifactRecord(const std::string& artifact, const Result& r, KeyStyle style) {
  double own = r.VerificationCoverage;
  double overall = analyzer::CalculateOverallVerificationCoverage(r);
  Value v = Value::Object();
  v.add("artifact", Value::String(artifact)).add("artifactVerificationCoverage", Value::Number(own));
  // The overall figure only says something when the tree changes it; a zero
  // overall coverage is left out like any empty member.
  if ((!r.NestedResults.empty() || overall != own) && overall != 0)
    v.add("overallVerificationCoverage", Value::Number(overall));
  v.add("details", Value::String(r.Details));
  if (!r.NestedResults.empty()) v.add("nestedResults", nestedRecords(r.NestedResults, style));
  // What went wrong that the user can act on (a refused login, an unreachable
  // repository), each with its category; left out when nothing did.
  if (!r.VerificationErrors.empty())
    v.add("verificationErrors",
          listOf(r.VerificationErrors, [style](const analyzer::VerificationError& e) { return errorRecord(e, style); }));
  return v;
}

// What a joinable report adds to a result's record: its place in the whole
// list, and the members the record otherwise leaves out, so that a joined
// report is written from the same result in any format.
void addJoinMembers(Value& v, const ResultMap::Entry& e) {
  const Result& r = e.result;
  v.add("position", Value::Int(static_cast<int64_t>(e.position)));
  if (!r.Coordinates.empty()) v.add("coordinates", Value::String(r.Coordinates));
  if (!r.PrimaryMethod.empty()) v.add("primaryMethod", Value::String(r.PrimaryMethod));
  if (!r.VerificationMethods.empty())
    v.add("verificationMethods",
          listOf(r.VerificationMethods, [](const analyzer::VerificationMethod& m) { return methodRecord(m, KeyStyle::JSON); }));
  if (r.Counted)
    v.add("countedItems", Value::Object()
                              .add("items", Value::Int(r.Counted->items))
                              .add("verified", Value::Int(r.Counted->verified)));
}

Value runRecord(const RunRecord& run) {
  Value v = Value::Object()
                .add("toolVersion", Value::String(run.toolVersion))
                .add("settingsDigest", Value::String(run.settingsDigest))
                .add("inputs", Value::Int(static_cast<int64_t>(run.inputs)));
  if (!run.shard.empty()) v.add("shard", Value::String(run.shard));
  Value failures = Value::Array();
  for (const auto& f : run.failures)
    failures.push(Value::Object()
                      .add("position", Value::Int(static_cast<int64_t>(f.position)))
                      .add("input", Value::String(f.input))
                      .add("error", Value::String(f.error)));
  return v.add("failedInputs", std::move(failures));
}

}  // namespace

Value SingleReport(const std::string& artifact, const Result& result, bool detailed, KeyStyle style) {
  if (detailed) return artifactRecord(artifact, result, style);
  return Value::Object()
      .add("artifact", Value::String(artifact))
      .add("artifactVerificationCoverage", Value::Number(analyzer::HeadlineCoverage(result)));
}

Value MultipleReport(const ResultMap& results, bool verbose, bool detailed, KeyStyle style) {
  analyzer::Tally t = analyzer::TallyArtifacts(results.results());
  Value v = Value::Object();
  if (!detailed) {
    Value names = Value::Array();
    for (const auto& e : results.entries()) names.push(Value::String(e.name));
    v.add("artifacts", std::move(names)).add("artifactVerificationCoverage", Value::Number(t.coverage));
    if (verbose && t.verifiedItems != 0) v.add("verifiedItems", Value::Int(t.verifiedItems));
    if (verbose && t.items != 0) v.add("totalItems", Value::Int(t.items));
    return v;
  }
  Value summary = Value::Object()
                      .add("totalArtifacts", Value::Int(static_cast<int64_t>(results.size())))
                      .add("fullyVerified", Value::Int(t.fully))
                      .add("partiallyVerified", Value::Int(t.partially))
                      .add("notVerified", Value::Int(t.notVerified))
                      .add("verifiedPercent", Value::Number(FullyVerifiedPercent(t.fully, results.size())));
  const auto& entries = results.entries();
  const bool joinable = results.run && style == KeyStyle::JSON;
  Value list = Value::Generated(entries.size(), [&entries, style, joinable](size_t i) {
    Value record = artifactRecord(entries[i].name, entries[i].result, style);
    if (joinable) addJoinMembers(record, entries[i]);
    return record;
  });
  if (joinable) v.add("run", runRecord(*results.run));
  return v.add("artifactVerificationCoverage", Value::Number(t.coverage))
      .add("verifiedItems", Value::Int(t.verifiedItems))
      .add("totalItems", Value::Int(t.items))
      .add("artifactsSummary", std::move(summary))
      .add("results", std::move(list));
}

std::string Fixed(double v, int decimals) {
  // printf would spell these "nan" and "inf", so they are handled before it is called.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 digits before the point; with sign, point and terminator that
  // leaves room for 88 decimals.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

double FullyVerifiedPercent(int fully, size_t total) {
  // 3 of 4 gives 75. The test for zero avoids 0/0, which would be NaN.
  return total == 0 ? 0 : static_cast<double>(fully) / static_cast<double>(total) * 100;
}

}  // namespace tessary::formatter
