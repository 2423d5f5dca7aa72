// Whole reports against golden files: every format, with and without the
// detailed and verbose switches, for one result and for several.

#include <functional>

#include "fixtures.h"
#include "formatter/text.h"

namespace tessary::formatter::testing {
namespace {

// One row of the table below: which report to build and the golden file it must equal. Make turns
// the format and switches into a formatter, the test body feeds it the fixture, and ExpectGolden
// compares the text or, in update mode, rewrites the file. Just one of the two fixture functions
// is set, and artifact decides which is called; calling the empty one would throw
// std::bad_function_call.
struct GoldenCase {
  // File name under the golden directory. The test's name is derived from it too, so it must stay
  // unique even after punctuation becomes underscores.
  std::string golden;
  std::string format;  // "text", "text-color", "json", "yaml", "csv"
  bool verbose;
  bool detailed;
  std::string artifact;                       // single report when not empty
  std::function<Result()> single;
  std::function<ResultMap()> several;
};

// The two text forms state their colour through the last argument, so one run covers both. Other
// format names go to New as they are.
std::unique_ptr<Formatter> Make(const GoldenCase& c) {
  if (c.format == "text") return NewTextFormatterWithColorSupport(c.verbose, true, c.detailed, false);
  if (c.format == "text-color") return NewTextFormatterWithColorSupport(c.verbose, true, c.detailed, true);
  ReportOrigin origin;
  // A fixed version, so a report that names the tool does not change with each release.
  origin.toolVersion = "1.2.3";
  return New(c.format, c.verbose, false, c.detailed, origin);
}

ResultMap NoneVerified() {
  ResultMap m;
  m.set("old.jar", UnverifiedJar());
  m.set("empty/", EmptyDirectory());
  return m;
}

// The image as its analysis names it when pulled by reference.
Result PulledPythonImage() {
  // Adds the identity to the plain fixture. Its parts match the artifact name
  // registry.example/app:1 used in the table, and the digest has the 64 hex digits of a SHA-256.
  Result r = PythonImage();
  r.Image = analyzer::ImageIdentity{"registry.example", "app", "1", "sha256:" + std::string(64, 'c')};
  return r;
}

// Fixtures are listed as functions and run inside the test, so each case gets a fresh result. A
// new row needs its golden file first: run once with TESSARY_UPDATE_GOLDEN=1, then read the file
// before keeping it, because that run compares nothing.
const GoldenCase kCases[] = {
    {"text_single_jar.txt", "text", false, false, "app.jar", VerifiedJar, {}},
    {"text_single_jar_color.txt", "text-color", false, false, "app.jar", VerifiedJar, {}},
    {"text_single_zip.txt", "text", false, false, "bundle.zip", MixedZip, {}},
    {"text_single_zip_detailed.txt", "text", false, true, "bundle.zip", MixedZip, {}},
    {"text_single_zip_detailed_color.txt", "text-color", false, true, "bundle.zip", MixedZip, {}},
    {"text_single_image_detailed.txt", "text", false, true, "registry.example/app:1", PythonImage, {}},
    {"text_single_empty_dir.txt", "text", false, false, "empty/", EmptyDirectory, {}},
    {"text_single_empty_dir_detailed.txt", "text", false, true, "empty/", EmptyDirectory, {}},
    {"text_multi.txt", "text", false, false, "", {}, FourResults},
    {"text_multi_verbose_color.txt", "text-color", true, false, "", {}, FourResults},
    {"text_multi_none_verified.txt", "text", true, false, "", {}, NoneVerified},
    {"text_multi_detailed_verbose.txt", "text", true, true, "", {}, FourResults},
    {"text_multi_detailed_color.txt", "text-color", false, true, "", {}, FourResults},
    {"json_single_jar.json", "json", false, false, "app.jar", VerifiedJar, {}},
    {"json_single_jar_detailed.json", "json", false, true, "app.jar", VerifiedJar, {}},
    {"json_single_zip.json", "json", false, false, "bundle.zip", MixedZip, {}},
    {"json_single_zip_detailed.json", "json", false, true, "bundle.zip", MixedZip, {}},
    {"json_single_unverified_zip_detailed.json", "json", false, true, "none.zip", UnverifiedZip, {}},
    {"json_single_image_detailed.json", "json", false, true, "registry.example/app:1", PythonImage, {}},
    {"json_multi.json", "json", false, false, "", {}, FourResults},
    {"json_multi_verbose.json", "json", true, false, "", {}, FourResults},
    {"json_multi_none_verified_verbose.json", "json", true, false, "", {}, NoneVerified},
    {"json_multi_detailed.json", "json", false, true, "", {}, FourResults},
    {"yaml_single_jar.yaml", "yaml", false, false, "app.jar", VerifiedJar, {}},
    {"yaml_single_zip_detailed.yaml", "yaml", false, true, "bundle.zip", MixedZip, {}},
    {"yaml_multi_verbose.yaml", "yaml", true, false, "", {}, FourResults},
    {"yaml_multi_detailed.yaml", "yaml", true, true, "", {}, FourResults},
    {"csv_single_zip.csv", "csv", false, false, "bundle.zip", MixedZip, {}},
    {"csv_single_zip_detailed.csv", "csv", false, true, "bundle.zip", MixedZip, {}},
    {"csv_multi.csv", "csv", true, false, "", {}, FourResults},
    {"csv_multi_detailed.csv", "csv", false, true, "", {}, FourResults},
    {"sarif_single_zip.sarif", "sarif", false, false, "bundle.zip", MixedZip, {}},
    {"sarif_multi.sarif", "sarif", false, false, "", {}, FourResults},
    {"cyclonedx_single_image.json", "cyclonedx", false, false, "registry.example/app:1", PulledPythonImage, {}},
    {"cyclonedx_multi.json", "cyclonedx", false, false, "", {}, FourResults},
};

class GoldenReport : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenReport, MatchesGoldenFile) {
  const GoldenCase& c = GetParam();
  auto formatter = Make(c);
  StringWriter out;
  // An empty artifact selects the report for several results; the single report needs the name to
  // print.
  Status written = c.artifact.empty() ? formatter->FormatMultiple(out, c.several())
                                      : formatter->Format(out, c.artifact, c.single());
  // Stops here when writing failed, so a partial report is neither compared nor, in update mode,
  // saved as the golden file.
  ASSERT_TRUE(written) << written.error().message();
  // Colour codes are compared in readable form: ESC followed by [32m is stored as \e[32m. Text
  // without ESC passes unchanged.
  ExpectGolden(c.golden, ShowEscapes(out.str()));
}

// GoogleTest accepts only letters, digits and underscores in these names and refuses duplicates.
// text_multi.txt becomes text_multi_txt, which can then be picked with --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Reports, GoldenReport, ::testing::ValuesIn(kCases), [](const auto& p) {
  std::string name = p.param.golden;
  // The cast in the loop matters because isalnum is undefined for negative char values other than
  // EOF.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
}  // namespace tessary::formatter::testing
