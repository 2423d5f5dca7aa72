/*
 * Computes coverage percentages and item counts over trees of results. A result with Counted set
 * already carries its own totals, and these are used as they are. Any other is measured by walking
 * its nested results, where each archive is one item and counts as verified only at full coverage.
 * TallyArtifacts applies both ways to sum up several results.
 */
#include "analyzer/result.h"

namespace tessary::analyzer {

bool IsVerified(double coverage) { return coverage >= 100; }
bool IsPartiallyVerified(double coverage) { return coverage > 0 && coverage < 100; }

// Results are taken by value and their lists moved: nested trees can be deep,
// and callers that still need their result pass a copy.
NestedResult createNestedResult(const std::string& path, Result result) {
  // VerificationErrors are not carried over here; createNestedResultFromResult is the variant that
  // keeps them.
  NestedResult n;
  n.Path = path;
  n.VerificationCoverage = result.VerificationCoverage;
  n.Details = std::move(result.Details);
  n.Coordinates = std::move(result.Coordinates);
  n.NestedResults = std::move(result.NestedResults);
  n.VerificationMethods = std::move(result.VerificationMethods);
  n.VerificationMethod = std::move(result.PrimaryMethod);
  n.SHA256 = std::move(result.SHA256);
  return n;
}

NestedResult createNestedResultFromResult(const std::string& path, Result result) {
  // The errors have to be taken out first, since the next call moves the whole result away.
  auto errors = std::move(result.VerificationErrors);
  NestedResult n = createNestedResult(path, std::move(result));
  n.VerificationErrors = std::move(errors);
  return n;
}

// Adds to the counters without resetting them, so the caller chooses the start: 1 to include the
// top archive, 0 for the nested ones alone.
void countVerifiedArchives(const std::vector<NestedResult>& nested, int& items, int& verified) {
  for (const auto& n : nested) {
    ++items;
    if (IsVerified(n.VerificationCoverage)) ++verified;
    countVerifiedArchives(n.NestedResults, items, verified);
  }
}

// An archive at 50 counts as unverified here. A top at 0 holding one nested archive at 100 and one
// at 50 gives 1 of 3, about 33.3. Without nested results its own figure is returned, partial or
// not.
double CalculateOverallVerificationCoverage(const Result& result) {
  if (result.NestedResults.empty()) return result.VerificationCoverage;
  int items = 1;
  int verified = IsVerified(result.VerificationCoverage) ? 1 : 0;
  countVerifiedArchives(result.NestedResults, items, verified);
  return static_cast<double>(verified) / static_cast<double>(items) * 100;
}

void SetCountedCoverage(Result& result, ItemCount count) {
  // No items gives 0 instead of a division by zero; 3 verified of 4 gives 75.
  result.VerificationCoverage =
      count.items == 0 ? 0 : static_cast<double>(count.verified) / static_cast<double>(count.items) * 100;
  result.Counted = count;
}

double HeadlineCoverage(const Result& result) {
  return result.Counted ? result.VerificationCoverage : CalculateOverallVerificationCoverage(result);
}

ItemCount HeadlineItems(const Result& result) {
  if (result.Counted) return *result.Counted;
  ItemCount c{1, IsVerified(result.VerificationCoverage) ? 1 : 0};
  countVerifiedArchives(result.NestedResults, c.items, c.verified);
  return c;
}

Tally TallyArtifacts(const std::vector<const Result*>& results) {
  Tally t;
  for (const Result* r : results) {
    if (r->Counted) {
      // Its own share already weighs what it holds: the containers around
      // its packages or artifacts are not items of its own.
      double own = r->VerificationCoverage;
      // The conditional yields the counter itself, not a copy, so exactly one of the three goes
      // up.
      ++(IsVerified(own) ? t.fully : IsPartiallyVerified(own) ? t.partially : t.notVerified);
      t.items += r->Counted->items;
      t.verifiedItems += r->Counted->verified;
      continue;
    }
    double overall = CalculateOverallVerificationCoverage(*r);
    if (IsVerified(overall)) {
      ++t.fully;
      ++t.items;
      ++t.verifiedItems;
    } else if (IsPartiallyVerified(overall)) {
      ++t.partially;
      if (!r->NestedResults.empty()) {
        // The top archive is added apart from the nested ones: a top at 100 holding one at 100 and
        // one at 0 adds three items, two of them verified.
        int items = 0, verified = 0;
        countVerifiedArchives(r->NestedResults, items, verified);
        t.items += 1 + items;
        t.verifiedItems += verified + (IsVerified(r->VerificationCoverage) ? 1 : 0);
      } else {
        // A partly verified archive with nothing nested is one item and adds nothing to the
        // verified ones.
        ++t.items;
      }
    } else {
      ++t.notVerified;
      ++t.items;
    }
  }
  t.coverage = t.items == 0 ? 0 : static_cast<double>(t.verifiedItems) / static_cast<double>(t.items) * 100;
  return t;
}

}  // namespace tessary::analyzer
