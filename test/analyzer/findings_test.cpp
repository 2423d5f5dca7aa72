// The finding each record makes: the worst kind of trouble first, and
// nothing for what is proved or only holds other items.
#include <gtest/gtest.h>

#include "analyzer/findings.h"

namespace tessary::analyzer {
namespace {

// Path is the same throwaway copy for each record, while location says where the item lies in its
// archive. An empty signatureDetails adds no method record at all, which stands for an item
// without any recorded signature check.
NestedResult item(std::string location, double coverage, std::string details, std::string signatureDetails = "",
                  std::vector<VerificationError> errors = {}) {
  NestedResult n;
  n.Path = "/tmp/copy";
  n.Location = std::move(location);
  n.VerificationCoverage = coverage;
  n.Details = std::move(details);
  if (!signatureDetails.empty()) n.VerificationMethods = {{"signature", "local", n.Path, signatureDetails}};
  n.VerificationErrors = std::move(errors);
  return n;
}

TEST(Findings, NestedRecords) {
  // Carries the same Details text as the empty.zip row. The child is the only thing that turns the
  // finding from NotVerified into None, leaving x.jar to be reported by its own record.
  NestedResult zipWithJar = item("a.zip!/lib.zip", 0, "No verified artifacts found in ZIP");
  zipWithJar.NestedResults = {item("a.zip!/lib.zip!/x.jar", 0, "")};
  // Has no location, only a package name as Path and its coordinates, as packages of a Python
  // environment do.
  NestedResult package = item("", 0, "No SBOM evidence");
  package.Path = "six";
  package.Coordinates = "six==1.16.0";
  // Wording matters here: a "Signature verification error" about missing signature files is mere
  // lack of evidence, whereas "Signature verification failed" is a refusal. Trouble can also come
  // from the type of a recorded error alone, with both texts empty. When several kinds meet, as in
  // the row with a failed signature and a checksum_mismatch error, the mismatch wins.
  struct Case {
    const char* name;
    NestedResult n;
    Finding want;
  } cases[] = {
      {"proved", item("a.war!/x.jar", 100, "Fully verified by Orvane (signature verified)"), Finding::None},
      {"no evidence", item("a.war!/x.jar", 0, "No verified artifacts found in ZIP",
                           "Signature verification error: no signature file(s) found for x.jar"),
       Finding::NotVerified},
      {"checksum mismatch", item("a.war!/x.jar", 0, "Checksum mismatch with Orvane repository\nMaven artifact: g:a:1"),
       Finding::ChecksumMismatch},
      {"signature refused", item("a.war!/x.jar", 0, "", "Signature verification failed with error during execution"),
       Finding::SignatureFailed},
      {"remote signature refused",
       item("a.war!/x.jar", 0, "", "Signature files found remotely but verification failed: certificate parsing issue"),
       Finding::SignatureFailed},
      {"certificate", item("a.war!/x.jar", 0, "", "", {{"certificate", "bad", "", ""}}), Finding::SignatureFailed},
      {"vendor away", item("a.war!/x.jar", 0, "", "", {{"network", "connection refused", "", ""}}),
       Finding::VendorUnreachable},
      {"mismatch beats the rest",
       item("a.war!/x.jar", 0, "", "Signature verification failed", {{"checksum_mismatch", "m", "", ""}}),
       Finding::ChecksumMismatch},
      {"a container judged by what it holds", zipWithJar, Finding::None},
      {"an empty ZIP is one item", item("a.zip!/empty.zip", 0, "No verified artifacts found in ZIP"),
       Finding::NotVerified},
      {"a package", package, Finding::NotVerified},
  };
  for (const auto& c : cases) EXPECT_EQ(FindingOf(c.n), c.want) << c.name;
}

// Passes one record under two names, so only the extension can explain the different findings: a
// .zip merely holds its items, a .war must be proved itself.
TEST(Findings, Inputs) {
  Result war;
  war.Details = "No verified artifacts found in ZIP";
  war.NestedResults = {item("app.war!/x.jar", 100, "")};
  EXPECT_EQ(FindingOf("app.war", war), Finding::NotVerified);  // a WAR is an artifact of its own
  EXPECT_EQ(FindingOf("bundle.zip", war), Finding::None);
  // Without nested results it is the Details text that tells a directory with nothing to check
  // from an unverified item.
  Result empty;
  empty.Details = vocab::kNoArtifactsInDirectory;
  EXPECT_EQ(FindingOf("dir/", empty), Finding::None);
  // The image keeps the WAR's details and is even given the .war name that yielded NotVerified
  // above, so the Image field must take precedence over both.
  Result image = war;
  image.Image = ImageIdentity{};
  EXPECT_EQ(FindingOf("app.war", image), Finding::None);
}

}  // namespace
}  // namespace tessary::analyzer
