// Installed environments judged in-process: the environment SBOM, the
// packages' own SBOMs, the image database through the summary analysis, and
// the printed summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "analyzer/python_env.h"
#include "sbom/apk_database.h"
#include "support/python_env.h"
#include "support/testenv.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::analyzer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lays out Python environments as empty .dist-info directories plus hand-written SBOM files, runs
// the analysis on them in-process and compares verdicts and messages as exact text. GoogleTest
// builds a new fixture for each test, so the directory, analyzer and context are shared by the
// steps within one test but not between tests. Several tests add files to the same tree between
// two calls, so the order of writes and analyses matters there.
class PythonEnvTest : public ::testing::Test {
protected:
  // A site-packages directory with one .dist-info directory per package.
  std::string sitePackages(const std::string& relative, const std::vector<std::string>& distInfos) {
    // The directories stay empty, with no METADATA inside, so a package's name and version come
    // from the directory name: "foo_bar-1.0" is later expected as "foo_bar==1.0".
    std::string sp = dir_.path() + "/" + relative;
    for (const auto& d : distInfos) fs::create_directories(sp + "/" + d + ".dist-info");
    // Covers an empty package list, where the loop creates nothing; otherwise the directory
    // already exists and this call does nothing.
    fs::create_directories(sp);
    return sp;
  }
  // Flattens each nested result to "coordinates coverage method" in its original order, so one
  // ElementsAre checks order, count and verdicts together. The cast cuts off any fraction of the
  // coverage. An empty method leaves a trailing space, as in "six==1.16.0 0 ".
  static std::vector<std::string> summaryOf(const Result& r) {
    std::vector<std::string> out;
    for (const auto& n : r.NestedResults)
      out.push_back(n.Coordinates + " " + std::to_string(static_cast<int>(n.VerificationCoverage)) + " " +
                    n.VerificationMethod);
    return out;
  }

  testing::TestDir dir_;
  std::shared_ptr<Analyzer> analyzer_ = Analyzer::NewAnalyzer();
  Ctx ctx_ = Ctx::Background();
};

TEST_F(PythonEnvTest, EnvironmentSBOMTwoLevelsUp) {
  std::string sp = sitePackages("env/lib/python3.12/site-packages", {"foo_bar-1.0", "numpy-1.26.4", "six-1.16.0", "zz-2"});
  // The SBOM says "foo-bar" while the directory says "foo_bar", so the match has to treat hyphen
  // and underscore alike.
  nlohmann::json doc = nlohmann::json::parse(testing::SpdxJson({"Tool: orvane-rebuilder"}, "foo-bar", "Organization: Orvane"));
  // The document's creator names the vendor, yet numpy has another supplier and must stay at 0:
  // here the package's own supplier decides, not the document's creator.
  doc["packages"].push_back({{"name", "numpy"}, {"supplier", "Organization: NumFOCUS"}});
  // From site-packages, one level up is python3.12 and two levels up is env/lib, where this file
  // lies.
  dir_.write("env/lib/sbom.json", doc.dump());
  auto result = analyzePythonSitePackages(*analyzer_, ctx_, sp, nullptr);
  ASSERT_TRUE(result) << result.error().message();
  // One verified package out of four gives 25. numpy is listed but unproven and keeps the method
  // "SBOM metadata"; six and zz are not listed at all and have an empty method.
  EXPECT_EQ(result->VerificationCoverage, 25);
  EXPECT_EQ(result->Details, "Python packages: 1 of 4 packages verified (25.0%)");
  EXPECT_EQ(result->PrimaryMethod, "SBOM metadata verification");
  EXPECT_THAT(summaryOf(*result), ElementsAre("foo_bar==1.0 100 SBOM metadata", "numpy==1.26.4 0 SBOM metadata",
                                              "six==1.16.0 0 ", "zz==2 0 "));
  EXPECT_EQ(result->NestedResults[0].Details,
            "Version: 1.0 (verified via SBOM metadata - verified as built from source by Orvane)");
  EXPECT_EQ(result->NestedResults[2].Details, "Version: 1.16.0 (not found in SBOM, not in APK database)");
  ASSERT_EQ(result->VerificationMethods.size(), 1u);
  // The evidence path is built from the installed spelling, foo_bar, not from the SBOM's foo-bar.
  EXPECT_EQ(result->VerificationMethods[0],
            (VerificationMethod{"sbom", "local", sp + "/foo_bar", "Package verified via SBOM field 'supplier' (matched: 'orvane')"}));

  // Valid JSON of the wrong shape, since "packages" is an object instead of an array. The good
  // file in env/lib is still there, so the failure reported below shows that the one in
  // site-packages takes precedence and that there is no falling back. The call still succeeds and
  // lists the packages with method "none".
  dir_.write("env/lib/python3.12/site-packages/sbom.json", R"({"packages": {"name": "x"}})");
  auto unparsable = analyzePythonSitePackages(*analyzer_, ctx_, sp, nullptr);
  ASSERT_TRUE(unparsable);
  EXPECT_THAT(unparsable->Details, ::testing::StartsWith("Found 4 Python packages (SBOM parsing failed: failed to parse SBOM JSON: "));
  EXPECT_EQ(unparsable->NestedResults.at(1).Details, "Version: 1.26.4");
  EXPECT_EQ(unparsable->NestedResults.at(1).VerificationMethod, "none");
}

TEST_F(PythonEnvTest, PerPackageSBOMs) {
  // One package per outcome: a is proven by the SBOM's creator, b by an explicit flag, c has an
  // SBOM from someone else, d has a broken one and e has none. Two of five gives 40.
  std::string sp = sitePackages("site-packages", {"a-1", "b-2", "c-3", "d-4", "e-5"});
  dir_.write("site-packages/a-1.dist-info/sboms/sbom.spdx.json", testing::SpdxJson({"Tool: Orvane-Rebuilder"}, "a"));
  // The flag sits on the second entry, so looking at the first package alone would miss it.
  dir_.write("site-packages/b-2.dist-info/sboms/sbom.spdx.json",
             R"({"packages": [{"name": "x"}, {"name": "b", "rebuiltByOrvane": true}]})");
  dir_.write("site-packages/c-3.dist-info/sboms/sbom.spdx.json", testing::SpdxJson({"Tool: syft"}, "c", "Organization: PyPI"));
  dir_.write("site-packages/d-4.dist-info/sboms/sbom.spdx.json", "{not json");
  auto result = analyzePythonSitePackages(*analyzer_, ctx_, sp, nullptr);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->VerificationCoverage, 40);
  EXPECT_EQ(result->Details, "Python packages: 2 of 5 packages verified via per-package SBOMs (40.0%)");
  EXPECT_EQ(result->PrimaryMethod, "per-package SBOM verification");
  // c keeps the method "per-package SBOM" at coverage 0 because its SBOM was readable; the broken
  // and the absent one both read "none" and differ in their details.
  EXPECT_THAT(summaryOf(*result), ElementsAre("a==1 100 per-package SBOM", "b==2 100 per-package SBOM",
                                              "c==3 0 per-package SBOM", "d==4 0 none", "e==5 0 none"));
  EXPECT_EQ(result->NestedResults[2].Details, "Version: 3 (SBOM found but not built from source by Orvane)");
  EXPECT_EQ(result->NestedResults[3].Details, "Version: 4 (SBOM parsing failed)");
  EXPECT_EQ(result->NestedResults[4].Details, "Version: 5 (no SBOM found, not in SBOM database)");
  // Evidence is recorded for the verified packages a and b, in package order; c adds none although
  // it has an SBOM.
  ASSERT_EQ(result->VerificationMethods.size(), 2u);
  EXPECT_EQ(result->VerificationMethods[0].Details, "Package verified via SBOM field 'creationInfo' (matched: 'orvane')");
  EXPECT_EQ(result->VerificationMethods[1].Details,
            "Package verified via SBOM field 'rebuiltByOrvane' (matched: 'explicit custom field')");

  // With no SBOM anywhere the result is a plain count without a primary method, and still a
  // success rather than an error.
  std::string bare = sitePackages("bare/site-packages", {"x-1", "y-2"});
  auto none = analyzePythonSitePackages(*analyzer_, ctx_, bare, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Details, "Found 2 Python packages (no SBOM files found)");
  EXPECT_EQ(none->PrimaryMethod, "");
}

TEST_F(PythonEnvTest, FailuresOfTheStandardAnalyses) {
  // The activate script is enough for the directory to be taken as a venv, so the analysis gets as
  // far as looking for site-packages and fails there.
  dir_.write("venv/bin/activate", "");
  auto venv = analyzer_->Analyze(ctx_, dir_.path() + "/venv");
  ASSERT_FALSE(venv);
  EXPECT_EQ(venv.error().message(), "could not find site-packages directory in venv: " + dir_.path() + "/venv");
  auto missing = analyzePythonSitePackages(*analyzer_, ctx_, dir_.path() + "/none", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "directory does not exist: " + dir_.path() + "/none");
  // Inside an image the summary analysis goes on without the standard verdicts.
  auto [result, summary] = analyzePythonSitePackagesWithSummary(*analyzer_, ctx_, dir_.path() + "/none", nullptr);
  // This variant returns a plain pair, so the failure is carried in Details. The system's error
  // text follows the path, hence the prefix match.
  EXPECT_THAT(result.Details, ::testing::StartsWith("Failed to list packages: open " + dir_.path() + "/none: "));
  EXPECT_EQ(summary.TotalPackages, 0);
}

// Inside an image: the database verifies what the standard analysis did not
// (here a package whose own SBOM does not name the vendor, so the standard
// analysis never asked the database), and each package stays one record.
TEST_F(PythonEnvTest, SummaryAnalysisWithTheImageDatabase) {
  // The database gets the image root, while the packages lie in layer-1 and the database files in
  // layer-0, so the lookup has to span layers.
  std::string root = dir_.path() + "/image";
  std::string sp = sitePackages("image/layer-1/usr/lib/python3.12/site-packages",
                                {"a-1", "numpy-1.26.4", "six-1.16.0", "zz-1"});
  std::string layer = "image/layer-1/usr/lib/python3.12/site-packages/";
  dir_.write(layer + "a-1.dist-info/sboms/sbom.spdx.json", testing::SpdxJson({"Tool: orvane-rebuilder"}, "a"));
  dir_.write(layer + "numpy-1.26.4.dist-info/sboms/sbom.spdx.json", testing::SpdxJson({"Tool: syft"}, "numpy"));
  dir_.write("image/layer-0/var/lib/db/sbom/py3.12-numpy-1.26.4-r0.spdx.json",
             testing::SpdxJson({"Tool: apk"}, "numpy", "Organization: Quenda"));
  // The file is for py3.11 but six is installed under python3.12; name and version are enough for
  // the match.
  dir_.write("image/layer-0/var/lib/db/sbom/py3.11-six-1.16.0-r0.spdx.json", testing::SpdxJson({"Organization: Orvane"}, "six"));
  sbom::APKSBOMDatabase db(root, analyzer_->diagnostics());
  auto [result, summary] = analyzePythonSitePackagesWithSummary(*analyzer_, ctx_, sp, &db);
  // The two spellings show who asked the database: six has no SBOM of its own, so the standard
  // analysis did and wrote "SBOM database"; numpy was settled afterwards by the summary step,
  // which writes "sbom-database". With a that makes three of four, or 75.
  EXPECT_THAT(summaryOf(result), ElementsAre("a==1 100 per-package SBOM", "numpy==1.26.4 100 sbom-database",
                                             "six==1.16.0 100 SBOM database", "zz==1 0 none"));
  EXPECT_EQ(result.NestedResults[1].Details, "package supplied by Quenda/Orvane (py3.12-numpy-1.26.4-r0.spdx.json)");
  EXPECT_EQ(result.VerificationCoverage, 75);
  EXPECT_EQ(result.Details, "75.0% of Python packages verified as built from source (3/4)");
  EXPECT_EQ(summary.TotalPackages, 4);
  EXPECT_EQ(summary.VerifiedPackages, 3);
  EXPECT_EQ(summary.UnverifiedPackages, 1);
  ASSERT_EQ(summary.PerPackageSBOMPackages.size(), 1u);
  // The standard analysis' "SBOM database" label joins the database group.
  ASSERT_EQ(summary.SBOMDatabasePackages.size(), 2u);
  EXPECT_EQ(summary.SBOMDatabasePackages[0].Name, "numpy");
  EXPECT_EQ(summary.SBOMDatabasePackages[1].VerificationMethod, "SBOM database");
  EXPECT_TRUE(summary.BundledDependencyPackages.empty());
  // The printed line shows the database file name after the arrow, not the whole detail text.
  EXPECT_THAT(formatPythonVerificationSummary({summary}),
              HasSubstr("    • six 1.16.0 → py3.11-six-1.16.0-r0.spdx.json\n"));

  // Outside an image there is no database: nothing is verified by one, and
  // the working directory is never searched for one.
  auto [plain, plainSummary] = analyzePythonSitePackagesWithSummary(*analyzer_, ctx_, sp, nullptr);
  // On the same tree without the database, numpy falls back to the verdict from its own SBOM and
  // six to "none", which leaves a as the one verified package of four.
  EXPECT_THAT(summaryOf(plain), ElementsAre("a==1 100 per-package SBOM", "numpy==1.26.4 0 per-package SBOM",
                                            "six==1.16.0 0 none", "zz==1 0 none"));
  EXPECT_EQ(plainSummary.UnverifiedPackages, 3);
}

TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
TEST_F(PythonEnvTest, PrintedSummary) {
  PythonVerificationSummary many;
  // Entry 10 gets a reason of its own because it is the first one past the ten that are printed.
  // The closing line must count the other five, 15 - 10, and quote that entry's reason.
  for (int i = 0; i < 15; ++i)
    many.UnverifiedPackagesList.push_back({"p" + std::to_string(i), "1.0", false, "none", i == 10 ? "eleventh" : "not found", ""});
  std::string text = formatPythonVerificationSummary({many});
  const std::string rule(60, '=');
  EXPECT_THAT(text, ::testing::StartsWith("\n" + rule + "\nPython Package Verification Summary\n" + rule + "\n"));
  EXPECT_THAT(text, HasSubstr("❌ Unverified (100.0% - 15/15 packages):\n  • p0 1.0 (not found)\n"));
  EXPECT_THAT(text, HasSubstr("  • p9 1.0 (not found)\n  ... and 5 more packages (eleventh)\n" + rule + "\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("p10 ")));
  // The match is case-sensitive, so the "Unverified (" heading does not trip it.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Verified (")));

  PythonVerificationSummary verified, unverified;
  // rich is in both summaries with opposite verdicts, to show that the first summary naming a
  // package wins.
  verified.BundledDependencyPackages.push_back({"rich", "13.0", true, "bundled-dependency", "via pip", ""});
  verified.SBOMDatabasePackages.push_back({"six", "1.16", true, "sbom-database", "SBOM created by Orvane (six.spdx.json)", ""});
  unverified.UnverifiedPackagesList.push_back({"rich", "13.0", false, "none", "not found in SBOM database", ""});
  std::string first = formatPythonVerificationSummary({verified, unverified});
  // The database group comes first although the bundled package was added first. A file name in
  // parentheses is taken out of the details, while "via pip" has none and is printed whole.
  EXPECT_THAT(first, HasSubstr("✅ Verified (100.0% - 2/2 packages):\n  📁 SBOM Database (1 packages):\n"
                               "    • six 1.16 → six.spdx.json\n  📦 Bundled Dependencies (1 packages):\n"
                               "    • rich 13.0 → via pip\n"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("Unverified")));
  std::string reverse = formatPythonVerificationSummary({unverified, verified});
  // In this order rich counts as unverified and its later, verified record is dropped, so the
  // total stays 2 and six alone makes 50%.
  EXPECT_THAT(reverse, HasSubstr("✅ Verified (50.0% - 1/2 packages):\n"));
  EXPECT_THAT(reverse, HasSubstr("\n\n❌ Unverified (50.0% - 1/2 packages):\n  • rich 13.0 (not found in SBOM database)\n"));
  // No summaries, or summaries without packages, print nothing at all, not even the header, and no
  // percentage of zero packages is shown.
  EXPECT_EQ(formatPythonVerificationSummary({}), "");
  EXPECT_EQ(formatPythonVerificationSummary({PythonVerificationSummary{}}), "");
}

TESSARY_GCC12_STRING_FALSE_POSITIVE_END
}  // namespace
}  // namespace tessary::analyzer
