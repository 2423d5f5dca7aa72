// The coverage of an image from its Python summaries and nested results.
#include <gtest/gtest.h>

#include "analyzer/image.h"

namespace tessary::analyzer {
namespace {

// The default version matters for the duplicate cases: pkg("a") in two summaries is the same name
// and version and has to count once.
PythonPackageResult pkg(const std::string& name, const std::string& version = "1.0") {
  PythonPackageResult p;
  p.Name = name;
  p.Version = version;
  return p;
}

NestedResult nested(const std::string& path, double coverage, std::vector<NestedResult> children = {}) {
  NestedResult n;
  n.Path = path;
  n.VerificationCoverage = coverage;
  n.NestedResults = std::move(children);
  return n;
}

constexpr const char* kNone = "No verified artifacts found in container image";

TEST(ImageCoverage, RulesInTheirOrder) {
  // Together the two summaries hold three distinct packages: a, b and c. With the verified one
  // first, a and b are verified and c is not, which gives 2/3. In the other order a is first seen
  // unverified and stays so, which leaves only b and gives 1/3.
  PythonVerificationSummary verifiedA, unverifiedA, onlyUnverified, empty;
  verifiedA.PerPackageSBOMPackages = {pkg("a")};
  verifiedA.SBOMDatabasePackages = {pkg("b", "2")};
  unverifiedA.UnverifiedPackagesList = {pkg("a"), pkg("c")};
  onlyUnverified.UnverifiedPackagesList = {pkg("x")};
  // Coverage of 99.9 does not count as verified, so these two give one of two, or 50%, and not an
  // average of the figures.
  const std::vector<NestedResult> jars = {nested("app/a.jar", 100), nested("app/b.jar", 99.9)};
  // Only lib/in.jar counts as an artifact. The TAR, the ZIP and the venv with its package are left
  // out of both numbers, so the result is one of one, or 100%.
  const std::vector<NestedResult> jarInTar = {
      nested("app/bundle.tar", 0, {nested("lib/in.jar", 100), nested("lib/readme.zip", 0)}),
      nested("venv", 100, {nested("pkg", 100)})};

  struct Case {
    const char* name;
    std::vector<PythonVerificationSummary> summaries;
    std::vector<NestedResult> nestedResults;
    double coverage;
    std::string details;
  } cases[] = {
      // A: each name-version once, its first occurrence deciding, across environments.
      {"verified first, unverified later", {verifiedA, unverifiedA}, {}, 200.0 / 3,
       "66.7% of Python packages are Orvane libraries"},
      {"unverified first stays unverified", {unverifiedA, verifiedA}, {}, 100.0 / 3,
       "33.3% of Python packages are Orvane libraries"},
      {"only unverified packages: JARs not consulted", {onlyUnverified}, jars, 0,
       "No Python packages verified as Orvane libraries"},
      // B: Java and Python artifacts at any depth; containers not counted.
      {"two JARs, 100 and 99.9", {}, jars, 50, "50.0% of Java/Python artifacts are Orvane libraries"},
      {"summaries without packages fall through", {empty}, jars, 50,
       "50.0% of Java/Python artifacts are Orvane libraries"},
      {"a JAR in a TAR counts, the TAR does not", {}, jarInTar, 100,
       "100.0% of Java/Python artifacts are Orvane libraries"},
      {"artifacts but none verified", {}, {nested("x.whl", 0)}, 0, kNone},
      // C.
      {"nothing at all", {}, {nested("data.zip", 0)}, 0, kNone},
  };
  for (const auto& c : cases) {
    Result r;
    // Starting text, which has to give way wherever a percentage of packages or artifacts is
    // worked out.
    r.Details = kNone;
    // The nested results have to be in place before the call, because the artifact rule reads them
    // from the same Result that receives the coverage.
    r.NestedResults = c.nestedResults;
    applyImageCoverage(c.summaries, r);
    // Thirds have no exact binary form, so the comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(r.VerificationCoverage, c.coverage) << c.name;
    EXPECT_EQ(r.Details, c.details) << c.name;
  }
}

}  // namespace
}  // namespace tessary::analyzer
