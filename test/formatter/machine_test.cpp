// JSON and YAML reports read back with independent parsers: the nested tree
// keeps its keys (JSON leaves empty members out, YAML always writes them) and
// hostile names still give valid documents.

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "analyzer/package_url.h"
#include "fixtures.h"
#include "platform/utf8.h"

namespace tessary::formatter::testing {
namespace {

// Renders result sets as JSON, YAML, CSV or text, reads the output back and compares it with the
// values that went in. Render picks the entry point by size: a map with one entry goes through
// Format, other sizes through FormatMultiple, so one helper yields both single and combined
// reports. Detailed reports go on to ExpectJSONNode and ExpectYAMLNode, which walk the parsed tree
// and the NestedResult tree in step, while short ones go to ShortCoverage, which extracts one
// number. A failed write is recorded without stopping, so the returned text may be partial.
std::string Render(const std::string& format, bool verbose, bool detailed, const ResultMap& m) {
  auto f = New(format, verbose, false, detailed);
  StringWriter out;
  Status written =
      m.size() == 1 ? f->Format(out, m.entries()[0].name, m.entries()[0].result) : f->FormatMultiple(out, m);
  EXPECT_TRUE(written) << written.error().message();
  return out.str();
}

// Recurses through nestedResults and stops at nodes without children. at() throws on a missing key
// or index, which fails the running test, so the members that must be present need no separate
// check.
void ExpectJSONNode(const nlohmann::json& j, const NestedResult& n) {
  EXPECT_EQ(j.at("path"), n.Path);
  // Exact comparison on purpose: the report has to carry enough digits to restore the same double,
  // so rounding in the writer would fail here.
  EXPECT_EQ(j.at("verificationCoverage").get<double>(), n.VerificationCoverage);
  EXPECT_EQ(j.at("details"), n.Details);
  // Presence must match non-emptiness in both directions: an empty member that is written fails
  // just as a filled one that is missing.
  EXPECT_EQ(j.contains("coordinates"), !n.Coordinates.empty()) << n.Path;
  // value() turns a missing key into "", which is also what an item without a package URL gives,
  // so one comparison covers both cases.
  EXPECT_EQ(j.value("purl", ""), analyzer::PackageURL(n)) << n.Path;
  EXPECT_EQ(j.contains("nestedResults"), !n.NestedResults.empty()) << n.Path;
  EXPECT_EQ(j.contains("verificationMethods"), !n.VerificationMethods.empty()) << n.Path;
  EXPECT_EQ(j.contains("verificationMethod"), !n.VerificationMethod.empty()) << n.Path;
  EXPECT_EQ(j.contains("verificationErrors"), !n.VerificationErrors.empty()) << n.Path;
  for (size_t i = 0; i < n.VerificationMethods.size(); ++i) {
    const auto& m = j.at("verificationMethods").at(i);
    // Whole-object equality, so an extra or missing key fails too. Unlike the node around them,
    // these entries use capitalised keys and keep empty members.
    EXPECT_EQ(m, nlohmann::json({{"Type", n.VerificationMethods[i].Type}, {"Location", n.VerificationMethods[i].Location},
                                 {"Path", n.VerificationMethods[i].Path}, {"Details", n.VerificationMethods[i].Details}}));
  }
  for (size_t i = 0; i < n.VerificationErrors.size(); ++i) {
    const auto& e = n.VerificationErrors[i];
    EXPECT_EQ(j.at("verificationErrors").at(i),
              nlohmann::json({{"Type", e.Type}, {"Message", e.Message}, {"Remediation", e.Remediation}, {"Path", e.Path}}));
  }
  for (size_t i = 0; i < n.NestedResults.size(); ++i) ExpectJSONNode(j.at("nestedResults").at(i), n.NestedResults[i]);
}

// The YAML counterpart of ExpectJSONNode, with lowercase keys throughout. It must return void
// because ASSERT_ macros leave the function with a plain return; that ends only the current node,
// and the caller goes on with its siblings.
void ExpectYAMLNode(const YAML::Node& y, const NestedResult& n) {
  ASSERT_TRUE(y.IsMap());
  // The package URL is the one member left out when there is none.
  std::string purl = analyzer::PackageURL(n);
  // The eight fixed keys are the ones read below, and purl is the ninth. Counting them catches a
  // key added to the report but not checked here.
  EXPECT_EQ(y.size(), purl.empty() ? 8u : 9u);
  if (!purl.empty()) {
    EXPECT_EQ(y["purl"].as<std::string>(), purl);
  }
  EXPECT_EQ(y["path"].as<std::string>(), n.Path);
  EXPECT_EQ(y["verificationcoverage"].as<double>(), n.VerificationCoverage);
  EXPECT_EQ(y["details"].as<std::string>(), n.Details);
  EXPECT_EQ(y["coordinates"].as<std::string>(), n.Coordinates);
  EXPECT_EQ(y["verificationmethod"].as<std::string>(), n.VerificationMethod);
  // An empty list must still be written as a sequence. A null node also has size 0 and would slip
  // through the size comparisons below.
  ASSERT_TRUE(y["nestedresults"].IsSequence());
  ASSERT_TRUE(y["verificationmethods"].IsSequence());
  ASSERT_TRUE(y["verificationerrors"].IsSequence());
  // Sizes are asserted before indexing, so the loop cannot run past the end of the parsed list.
  ASSERT_EQ(y["verificationmethods"].size(), n.VerificationMethods.size());
  for (size_t i = 0; i < n.VerificationMethods.size(); ++i) {
    const YAML::Node m = y["verificationmethods"][i];
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(m["type"].as<std::string>(), n.VerificationMethods[i].Type);
    EXPECT_EQ(m["location"].as<std::string>(), n.VerificationMethods[i].Location);
    EXPECT_EQ(m["path"].as<std::string>(), n.VerificationMethods[i].Path);
    EXPECT_EQ(m["details"].as<std::string>(), n.VerificationMethods[i].Details);
  }
  ASSERT_EQ(y["verificationerrors"].size(), n.VerificationErrors.size());
  for (size_t i = 0; i < n.VerificationErrors.size(); ++i) {
    const YAML::Node e = y["verificationerrors"][i];
    EXPECT_EQ(e.size(), 4u);
    EXPECT_EQ(e["type"].as<std::string>(), n.VerificationErrors[i].Type);
    EXPECT_EQ(e["message"].as<std::string>(), n.VerificationErrors[i].Message);
    EXPECT_EQ(e["remediation"].as<std::string>(), n.VerificationErrors[i].Remediation);
    EXPECT_EQ(e["path"].as<std::string>(), n.VerificationErrors[i].Path);
  }
  ASSERT_EQ(y["nestedresults"].size(), n.NestedResults.size());
  for (size_t i = 0; i < n.NestedResults.size(); ++i) ExpectYAMLNode(y["nestedresults"][i], n.NestedResults[i]);
}

// The figure every short report gives, read back from each format.
double ShortCoverage(const std::string& format, const ResultMap& m) {
  std::string out = Render(format, false, false, m);
  if (format == "json") return nlohmann::json::parse(out).at("artifactVerificationCoverage").get<double>();
  if (format == "yaml") return YAML::Load(out)["artifactVerificationCoverage"].as<double>();
  if (format == "csv") {  // the second row: the artifact's, or the summary's
    // For "header\nrow\n" this drops everything up to the first newline, and the next line cuts at
    // the second.
    auto row = out.substr(out.find('\n') + 1);
    row = row.substr(0, row.find('\n'));
    // The figure is taken after the last comma, so commas in a quoted name do no harm, but
    // coverage must stay the last column.
    return std::stod(row.substr(row.rfind(',') + 1));
  }
  // The label depends on the same size test that Render uses to choose between the single and the
  // combined report.
  auto at = out.find(m.size() == 1 ? "Verification Coverage: " : "Overall verification coverage: ");
  EXPECT_NE(at, std::string::npos) << out;
  // Skips the label's ": " and lets stod stop at the percent sign: "12.50%" gives 12.5.
  return std::stod(out.substr(out.find(": ", at) + 2));
}

// One figure per result whatever the format: an image's or environment's own
// share, a ZIP's roll-up, and the tally of both.
TEST(MachineReports, EveryFormatGivesTheHeadline) {
  ResultMap image, zip, both;
  image.set("registry.example/app:1", PythonImage());
  zip.set("bundle.zip", MixedZip());
  both.set("registry.example/app:1", PythonImage());
  both.set("bundle.zip", MixedZip());
  struct Case {
    const char* name;
    const ResultMap& m;
    // The combined figure adds up items before dividing: (1 + 2) / (8 + 7) is 20, whereas
    // averaging 12.5 and 28.57 would give about 20.5.
    double want;
    // Half a unit of the last digit the text report prints: two decimals for a single result, one
    // for the overall figure.
    double tolerance;
  } cases[] = {
      {"image", image, 12.5, 0.005},
      {"zip", zip, 200.0 / 7, 0.005},
      {"image and zip: 1 of 8 and 2 of 7", both, 300.0 / 15, 0.05},
  };
  for (const auto& c : cases)
    for (const char* format : {"text", "json", "yaml", "csv"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + format);
      EXPECT_NEAR(ShortCoverage(format, c.m), c.want, c.tolerance);
      // Taken from the results and not from printed text, so only floating-point noise is allowed.
      EXPECT_NEAR(ReportedCoverage(c.m), c.want, 1e-9) << "the gate's figure";
    }
}

// The top level names its members differently from the nodes below it (artifact,
// overallVerificationCoverage), so it is checked by hand and only its children go through the node
// helpers.
TEST(MachineReports, NestedTreeReadsBack) {
  ResultMap m = FourResults();
  // Relies on the fixture's order, in which the ZIP is the second result; the artifact check below
  // confirms it.
  const Result& zip = m.entries()[1].result;

  auto j = nlohmann::json::parse(Render("json", true, true, m));
  ASSERT_EQ(j.at("results").size(), 4u);
  const auto& jzip = j.at("results").at(1);
  EXPECT_EQ(jzip.at("artifact"), "bundle.zip");
  EXPECT_EQ(jzip.at("overallVerificationCoverage").get<double>(), 2.0 / 7.0 * 100);
  for (size_t i = 0; i < zip.NestedResults.size(); ++i) ExpectJSONNode(jzip.at("nestedResults").at(i), zip.NestedResults[i]);

  YAML::Node y = YAML::Load(Render("yaml", true, true, m));
  EXPECT_EQ(y["totalItems"].as<int>(), 10);
  EXPECT_EQ(y["artifactsSummary"]["verifiedPercent"].as<double>(), 25);
  const YAML::Node yzip = y["results"][1];
  EXPECT_EQ(yzip["overallVerificationCoverage"].as<double>(), 2.0 / 7.0 * 100);
  for (size_t i = 0; i < zip.NestedResults.size(); ++i) ExpectYAMLNode(yzip["nestedResults"][i], zip.NestedResults[i]);
}

TEST(MachineReports, HostileTextsGiveValidDocuments) {
  // \xff cannot occur in UTF-8, \x1b starts a terminal sequence, and \xe2\x80\xa8 is U+2028, a
  // line separator that is valid UTF-8.
  const std::string name = "bad\xff\x1b[2Jname\xe2\x80\xa8<&>.zip";
  Result r = MixedZip();
  // Valid UTF-8 throughout, so it has to come back unchanged, control characters, quotes and
  // backslash included.
  r.Details = "line one\nline two\x1b[0m\ttab \"quoted\" \\";
  // The literal is split because a hex escape takes all hex digits that follow: "\x07evil" would
  // begin with \x7e, a tilde.
  r.NestedResults[0].Path = "dir/\x1b]0;pwned\x07" "evil\xc0.jar";
  // In an unquoted YAML scalar the leading colon would read as mapping syntax and " #" would start
  // a comment.
  r.NestedResults[0].VerificationMethods[0].Details = ": leading colon #hash";
  r.NestedResults[1].NestedResults[0].Coordinates = "true";
  ResultMap m;
  m.set(name, r);
  // Unquoted, "- " would open a YAML list item. This second entry also makes Render take the
  // combined path.
  m.set("- dash.jar", VerifiedJar());

  for (bool detailed : {false, true}) {
    // Declared outside the macro, whose statement has a scope of its own, so that the checks below
    // can use it.
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(Render("json", true, detailed, m)));
    YAML::Node y;
    ASSERT_NO_THROW(y = YAML::Load(Render("yaml", true, detailed, m)));
    // The short report lists bare names under artifacts; the trees appear under results in the
    // detailed one.
    if (!detailed) {
      EXPECT_EQ(j.at("artifacts").at(0), utf8::Valid(name));
      EXPECT_EQ(y["artifacts"][0].as<std::string>(), utf8::Valid(name));
      EXPECT_EQ(y["artifacts"][1].as<std::string>(), "- dash.jar");
      continue;
    }
    // Works on a copy, so r stays the input as given. Only Path received bytes that are invalid in
    // UTF-8, so only Path is expected to change.
    NestedResult first = r.NestedResults[0];
    first.Path = utf8::Valid(first.Path);
    EXPECT_EQ(j.at("results").at(0).at("artifact"), utf8::Valid(name));
    EXPECT_EQ(j.at("results").at(0).at("details"), r.Details);
    ExpectJSONNode(j.at("results").at(0).at("nestedResults").at(0), first);
    ExpectJSONNode(j.at("results").at(0).at("nestedResults").at(1), r.NestedResults[1]);
    EXPECT_EQ(y["results"][0]["artifact"].as<std::string>(), utf8::Valid(name));
    EXPECT_EQ(y["results"][0]["details"].as<std::string>(), r.Details);
    ExpectYAMLNode(y["results"][0]["nestedResults"][0], first);
    ExpectYAMLNode(y["results"][0]["nestedResults"][1], r.NestedResults[1]);
  }
  // Single reports too.
  ResultMap one;
  one.set(name, r);
  // With a single entry Render goes through Format. Here it is enough that the output parses.
  EXPECT_NO_THROW(nlohmann::json::parse(Render("json", false, true, one)));
  EXPECT_NO_THROW(YAML::Load(Render("yaml", false, true, one)));
}

TEST(MachineReports, WriteFailureReturnsWritersError) {
  for (const char* format : {"json", "yaml"}) {
    for (bool detailed : {false, true}) {
      auto f = New(format, true, false, detailed);
      // The argument is the number of writes that succeed, so these fail at once. Separate writers
      // keep the two calls independent.
      FailingWriter w1(0), w2(0);
      Status one = f->Format(w1, "app.jar", VerifiedJar());
      Status several = f->FormatMultiple(w2, FourResults());
      ASSERT_FALSE(one) << format;
      ASSERT_FALSE(several) << format;
      // The message must arrive exactly as the writer gave it, with no context added.
      EXPECT_EQ(one.error().message(), "disk full") << format;
      EXPECT_EQ(several.error().message(), "disk full") << format;
      EXPECT_TRUE(w1.written().empty() && w2.written().empty());
    }
  }
}

}  // namespace
}  // namespace tessary::formatter::testing
