// CSV quoting and the error each failing step reports.

#include "fixtures.h"

namespace tessary::formatter::testing {
namespace {

// An artifact name is quoted when it holds a comma, a quote, LF or CR, when it starts with a
// space, tab or no-break space, or when it is exactly backslash and dot. Inner and trailing spaces
// leave it bare, and an empty name stays an empty field.
TEST(CSVReport, FieldQuoting) {
  struct Case {
    std::string name, field;
  };
  // Quotes inside a field are doubled before the outer pair is added: say "hi".jar, with 2 quotes,
  // is written with 6.
  for (const Case& c : {Case{"plain.jar", "plain.jar"}, Case{"", ""}, Case{"a,b.jar", "\"a,b.jar\""},
                        Case{"say \"hi\".jar", "\"say \"\"hi\"\".jar\""}, Case{"two\nlines", "\"two\nlines\""},
                        Case{"cr\rhere", "\"cr\rhere\""}, Case{" lead", "\" lead\""}, Case{"\tlead", "\"\tlead\""},
                        Case{"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""}, Case{"trail ", "trail "}, Case{"\\.", "\"\\.\""},
                        Case{"\\.x", "\\.x"}, Case{"mid space", "mid space"}}) {
    auto f = New("csv", false, false, false);
    StringWriter out;
    ASSERT_TRUE(f->Format(out, c.name, VerifiedJar()));
    EXPECT_EQ(out.str(), "Artifact,VerificationCoverage\n" + c.field + ",100.00\n") << c.name;
  }
}

// Each case lets okWrites writes through and fails the next, so the numbers depend on how many
// writes the formatter makes per report. Splitting or merging writes there shifts them.
TEST(CSVReport, FailingStepIsNamed) {
  struct Case {
    bool detailed, several;
    int okWrites;
    std::string message;
  };
  // The last case follows from the earlier ones: bundle.zip has six nested rows at one write each
  // (a.jar, venv, requests, six, inner.zip, b.jar), which are writes 6 to 11, so write 12 is the
  // row of empty/.
  const Case cases[] = {
      {false, false, 0, "failed to write CSV header: disk full"},
      {false, false, 1, "failed to write CSV data: disk full"},
      {true, false, 0, "failed to write CSV header: disk full"},
      {true, false, 1, "failed to write CSV data: disk full"},
      {false, true, 0, "failed to write CSV header: disk full"},
      {false, true, 1, "failed to write CSV summary: disk full"},
      {false, true, 3, "failed to write CSV data: disk full"},
      {true, true, 0, "failed to write CSV header: disk full"},
      {true, true, 1, "failed to write CSV summary: disk full"},
      {true, true, 2, "failed to write CSV separator: disk full"},
      {true, true, 3, "failed to write CSV header: disk full"},
      {true, true, 4, "failed to write CSV data: disk full"},
      // Writes 0-5 are headers, summary, separator, app.jar and bundle.zip;
      // bundle.zip's nested rows follow, a depth-2 row at write 8.
      {true, true, 6, "failed to write nested results: failed to write nested result: disk full"},
      {true, true, 8, "failed to write nested results: failed to write nested result: disk full"},
      {true, true, 12, "failed to write CSV data: disk full"},
  };
  for (const Case& c : cases) {
    auto f = New("csv", false, false, c.detailed);
    FailingWriter w(c.okWrites);
    Status written = c.several ? f->FormatMultiple(w, FourResults()) : f->Format(w, "bundle.zip", MixedZip());
    ASSERT_FALSE(written);
    Error err = written.error();
    EXPECT_EQ(err.message(), c.message) << "detailed=" << c.detailed << " several=" << c.several << " ok=" << c.okWrites;
    // Walks to the innermost cause. An error that only pasted the text together would pass the
    // message check above but fail here, since its root would still carry the prefix.
    Error root = err;
    while (root.cause()) root = root.cause();
    EXPECT_EQ(root.message(), "disk full");
  }
}

// The two coverages differ on purpose: 12.50 is the image's own 1 of 8 packages, 33.33 is 1 of 3
// over the image, numpy and pandas. These children have a path but no location, so the path is
// printed.
TEST(CSVReport, NestedArchivesColumnListsDirectChildrenOnly) {
  auto f = New("csv", false, false, true);
  StringWriter out;
  ASSERT_TRUE(f->Format(out, "registry.example/app:1", PythonImage()));
  EXPECT_EQ(out.str(),
            "Artifact,ArtifactVerificationCoverage,OverallVerificationCoverage,Details,NestedArchives\n"
            "registry.example/app:1,12.50,33.33,12.5% of Python packages are Orvane libraries (1 of 8),"
            "numpy (100.00%); pandas (0.00%)\n");
}

// A nested archive is named where the user finds it, not by the temporary
// copy it was analysed from.
TEST(CSVReport, NestedArchivesAreNamedByTheirLocation) {
  NestedResult jar;
  jar.Path = "/tmp/tessary-zip-extract-1/WEB-INF/lib/a.jar";
  jar.Location = "app.war!/WEB-INF/lib/a.jar";
  jar.VerificationCoverage = 100;
  Result war;
  war.NestedResults = {jar};
  StringWriter single;
  ASSERT_TRUE(New("csv", false, false, true)->Format(single, "app.war", war));
  // The leading comma and the closing newline pin this as the whole last column, with a single
  // entry.
  EXPECT_NE(single.str().find(",app.war!/WEB-INF/lib/a.jar (100.00%)\n"), std::string::npos) << single.str();

  ResultMap results;
  results.set("app.war", war);
  StringWriter multi;
  ASSERT_TRUE(New("csv", false, false, true)->FormatMultiple(multi, results));
  // The indent puts a space first in the field, which is why this name is quoted here and not in
  // the single report.
  EXPECT_NE(multi.str().find("\n\"  - app.war!/WEB-INF/lib/a.jar\",100.00,,\n"), std::string::npos) << multi.str();
  EXPECT_EQ(multi.str().find("tessary-zip-extract"), std::string::npos) << multi.str();
}

}  // namespace
}  // namespace tessary::formatter::testing
