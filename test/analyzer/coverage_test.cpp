/*
 * Checks the coverage arithmetic on small hand-built trees whose figures can be worked out on
 * paper. The builders make plain trees, in which the container counts as a node, and environments,
 * in which only the packages count. The same trees then go through the roll-up of one result, the
 * headline figure and the tally over several results, which must agree with each other. The last
 * test covers how a result is turned into a nested record.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analyzer/result.h"

using namespace tessary::analyzer;

namespace {

// Children default to none, so nested(100) is a verified leaf and deeper trees are written as
// nested calls.
NestedResult nested(double coverage, std::vector<NestedResult> children = {}) {
  NestedResult n;
  n.VerificationCoverage = coverage;
  n.NestedResults = std::move(children);
  return n;
}

Result result(double coverage, std::vector<NestedResult> children = {}) {
  Result r;
  r.VerificationCoverage = coverage;
  r.NestedResults = std::move(children);
  return r;
}

}  // namespace

// The container is a node like the others. Three verified JARs out of four in an unverified ZIP
// give 3 of 5, so 60 and not 75; the three-level case has one verified node of four, so 25.
TEST(Coverage, OverallCountsTheResultAndEveryNestedNode) {
  struct Case {
    const char* name;
    Result r;
    double want;
  } cases[] = {
      {"leaf verified", result(100), 100},
      {"leaf partial keeps own value", result(37.5), 37.5},
      {"zip with one verified jar", result(0, {nested(100)}), 50},
      {"zip with all unverified", result(0, {nested(0), nested(0)}), 0},
      {"three of four nested verified", result(0, {nested(100), nested(100), nested(100), nested(0)}), 60},
      {"three levels deep", result(0, {nested(100, {nested(0), nested(0)})}), 25},
      {"verified container counts itself", result(100, {nested(0)}), 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(CalculateOverallVerificationCoverage(c.r), c.want);
  }
}

// Full coverage starts at exactly 100 and has no upper bound, while partial needs more than zero.
// NaN belongs to neither class.
TEST(Coverage, Classes) {
  EXPECT_TRUE(IsVerified(100));
  EXPECT_TRUE(IsVerified(150));
  EXPECT_FALSE(IsVerified(99.99));
  EXPECT_TRUE(IsPartiallyVerified(0.01));
  EXPECT_FALSE(IsPartiallyVerified(0));
  EXPECT_FALSE(IsPartiallyVerified(std::nan("")));
  EXPECT_FALSE(IsVerified(std::nan("")));
}

// Items are pooled before dividing: the JAR brings 1 of 1 and the ZIP 2 of 4, so 3 of 5 gives 60.
// Averaging the two results' own figures, 100 and 50, would give 75.
TEST(Coverage, TallyOfSeveralResults) {
  Result jar = result(100);
  Result zip = result(0, {nested(100), nested(100), nested(0)});  // overall 50
  auto t = TallyArtifacts({&jar, &zip});
  EXPECT_EQ(t.fully, 1);
  EXPECT_EQ(t.partially, 1);
  EXPECT_EQ(t.notVerified, 0);
  EXPECT_EQ(t.items, 5);
  EXPECT_EQ(t.verifiedItems, 3);
  EXPECT_DOUBLE_EQ(t.coverage, 60);
  // Order does not matter.
  auto reversed = TallyArtifacts({&zip, &jar});
  EXPECT_EQ(reversed.items, t.items);
  EXPECT_DOUBLE_EQ(reversed.coverage, t.coverage);
}

// A tree that is verified throughout, or not at all, collapses to a single item whatever its size:
// big has four nodes and the ZIP three, yet the tally is 1 of 2.
TEST(Coverage, TallyCountsFullyVerifiedTreesAsOneItem) {
  Result big = result(100, {nested(100), nested(100, {nested(100)})});
  Result unverifiedZip = result(0, {nested(0), nested(0)});
  auto t = TallyArtifacts({&big, &unverifiedZip});
  EXPECT_EQ(t.fully, 1);
  EXPECT_EQ(t.notVerified, 1);
  EXPECT_EQ(t.items, 2);
  EXPECT_EQ(t.verifiedItems, 1);
  EXPECT_DOUBLE_EQ(t.coverage, 50);
  // No results means no items, and the share must then be 0 and not the NaN of 0/0.
  EXPECT_DOUBLE_EQ(TallyArtifacts({}).coverage, 0);
}

// Its own 100 does not make the result fully verified, since the class follows the overall figure.
// Being partial, it is counted node by node: itself and one child of three.
TEST(Coverage, TallyOfPartialResultWithVerifiedOwnCoverage) {
  Result r = result(100, {nested(0), nested(100)});  // overall 2/3
  auto t = TallyArtifacts({&r});
  EXPECT_EQ(t.partially, 1);
  EXPECT_EQ(t.items, 3);
  EXPECT_EQ(t.verifiedItems, 2);
}

// An environment of three packages, one verified: its own share is the
// figure, and its packages are the items (the environment is no item itself).
Result environment(int verified, int total) {
  std::vector<NestedResult> packages;
  for (int i = 0; i < total; ++i) packages.push_back(nested(i < verified ? 100 : 0));
  Result r = result(0, std::move(packages));
  // The total comes first in ItemCount, so one verified package of three is {3, 1}.
  SetCountedCoverage(r, {total, verified});
  return r;
}

// The environment row leaves out the container, giving 1 of 3, whereas the ZIP row includes it,
// giving {2, 1}. An environment without packages has no items and reads 0.
TEST(Coverage, HeadlineIsTheCountedShareElseTheRollUp) {
  struct Case {
    const char* name;
    Result r;
    double want;
    ItemCount items;
  } cases[] = {
      {"environment 1 of 3", environment(1, 3), 100.0 / 3, {3, 1}},
      {"environment without packages", environment(0, 0), 0, {0, 0}},
      {"environment all verified", environment(2, 2), 100, {2, 2}},
      {"zip with one verified jar", result(0, {nested(100)}), 50, {2, 1}},
      {"leaf jar", result(100), 100, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(HeadlineCoverage(c.r), c.want);
    EXPECT_EQ(HeadlineItems(c.r), c.items);
  }
  // The roll-up of an environment's tree stays what it was: rule of the tree.
  EXPECT_DOUBLE_EQ(CalculateOverallVerificationCoverage(environment(1, 3)), 25);
}

// Environments do not collapse to one item as plain trees do: the fully verified one still adds 2
// and the unverified one 4, for 4 verified of 12.
TEST(Coverage, TallyCountsAnEnvironmentByItsOwnItems) {
  Result env = environment(1, 3);                  // partially, 1 of 3
  Result zip = result(0, {nested(100), nested(0)}); // partially, 1 of 3 (zip + 2)
  Result full = environment(2, 2);                 // fully, 2 of 2
  Result none = environment(0, 4);                 // not, 0 of 4
  auto t = TallyArtifacts({&env, &zip, &full, &none});
  EXPECT_EQ(t.fully, 1);
  EXPECT_EQ(t.partially, 2);
  EXPECT_EQ(t.notVerified, 1);
  EXPECT_EQ(t.items, 3 + 3 + 2 + 4);
  EXPECT_EQ(t.verifiedItems, 1 + 1 + 2 + 0);
  // Tallied alone, an environment must show the same percentage as its own headline.
  auto alone = TallyArtifacts({&env});
  EXPECT_DOUBLE_EQ(alone.coverage, HeadlineCoverage(env));
}

// Both conversions start from the same result: createNestedResult leaves the errors out, and
// createNestedResultFromResult carries them over.
TEST(Coverage, NestedRecordCopiesAndDropsErrorsUnlessAsked) {
  Result r = result(100, {nested(0)});
  r.Details = "d";
  r.Coordinates = "g:a:1";
  r.PrimaryMethod = "signature verification";
  r.VerificationMethods = {{"signature", "local", "/x", "ok"}};
  r.VerificationErrors = {{"network", "m", "fix", "/x"}};
  NestedResult n = createNestedResult("lib/a.jar", r);
  EXPECT_EQ(n.Path, "lib/a.jar");
  // The result's PrimaryMethod arrives under another field name, VerificationMethod.
  EXPECT_EQ(n.VerificationMethod, "signature verification");
  EXPECT_EQ(n.VerificationMethods, r.VerificationMethods);
  EXPECT_EQ(n.NestedResults.size(), 1u);
  EXPECT_TRUE(n.VerificationErrors.empty());
  EXPECT_EQ(createNestedResultFromResult("p", r).VerificationErrors, r.VerificationErrors);
}
