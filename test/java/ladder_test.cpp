// The ladder in-process, where the analysis result itself can be inspected:
// without a repository client nothing remote is tried, and a signature beside
// the archive proves it with its coordinates named but not recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../archives/builders.h"
#include "analyzer/analyzer.h"
#include "auth/credential.h"
#include "remote/ecosystems.h"
#include "support/signing.h"
#include "support/vendor_repository.h"

namespace tessary::analyzer {
namespace {

using archivetest::ZipBuilder;

// Gives each test its own signing sandbox and a JAR written into it. The order of the two members
// matters: the initializer of jar uses box.dir, so box has to be declared, and thus constructed,
// first.
class LadderTest : public ::testing::Test {
protected:
  testing::SigningSandbox box;
  // The pom.properties entry is where the coordinates org.example:lib:1.0 come from. The inner ZIP
  // is there so that a test can tell from NestedResults whether the archive was opened.
  std::string jar = ZipBuilder()
                        .add("META-INF/maven/org.example/lib/pom.properties", "groupId=org.example\nartifactId=lib\nversion=1.0\n")
                        .add("lib/inner.zip", ZipBuilder().add("a.txt", "a").build())
                        .write(box.dir.path() + "/lib-1.0.jar");
};

TEST_F(LadderTest, WithoutRepositoryClientOnlyTheZipAnalysisRuns) {
  auto a = Analyzer::NewAnalyzer();
  auto r = a->analyzeJavaArtifact(Ctx::Background(), jar);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Details, "No verified artifacts found in ZIP\nMaven artifact: org.example:lib:1.0");
  EXPECT_EQ(r->Coordinates, "org.example:lib:1.0");
  // The single nested result is lib/inner.zip, which shows that the contents were walked.
  EXPECT_EQ(r->NestedResults.size(), 1u);
  EXPECT_TRUE(r->VerificationErrors.empty());
  EXPECT_TRUE(testing::FakeCosignCalls(box.dir).empty());
  EXPECT_THAT(box.dir.leftovers(), ::testing::IsEmpty());
}

TEST_F(LadderTest, LocalSignatureProvesTheArchive) {
  // Has to run before the analysis, which looks for the signature beside the archive.
  box.signDetached(jar, box.vendor);
  auto a = Analyzer::NewAnalyzer();
  auto r = a->analyzeJavaArtifact(Ctx::Background(), jar);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->VerificationCoverage, 100);
  EXPECT_EQ(r->Details, "Fully verified by Orvane (signature verified)\nMaven artifact: org.example:lib:1.0");
  EXPECT_EQ(r->PrimaryMethod, "signature verification");
  ASSERT_EQ(r->VerificationMethods.size(), 1u);
  EXPECT_EQ(r->VerificationMethods[0],
            (VerificationMethod{"signature", "local", jar, "Java artifact signature verified"}));
  // The coordinates appear in the text of Details while this field stays empty. The inner ZIP is
  // not reported either, since the signature already covers the archive as a whole.
  EXPECT_EQ(r->Coordinates, "");
  EXPECT_TRUE(r->NestedResults.empty());
}

TEST_F(LadderTest, BrokenArchiveFailsOnlyInItsZipAnalysis) {
  // Begins with the signature of a ZIP local file header but has no central directory, so the
  // error expected below is the one from reading the ZIP.
  std::string bad = box.artifact("bad-1.0.jar", "PK\x03\x04 not a jar");
  auto r = Analyzer::NewAnalyzer()->analyzeJavaArtifact(Ctx::Background(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupt ZIP file: " + bad + " - Cannot read central directory");
}

// One byte off: the result says so, and carries the failures of the ladder
// in the order they happened (no signature remotely, then the mismatch).
TEST_F(LadderTest, MismatchCarriesTheLaddersErrorsInOrder) {
  testing::VendorRepository repo("token-user", "secret");
  std::string copy = testing::ReadFile(jar);
  // Flips the lowest bit of the middle byte. The size stays the same, so only the digest can tell
  // the copies apart.
  copy[copy.size() / 2] ^= 1;
  // Only the JAR itself is served, not its signature files, which is why the first error recorded
  // is the missing remote signature.
  repo.serve(testing::VendorRepository::MavenPath("org.example", "lib", "1.0", "lib-1.0.jar"), copy);
  auto client = remote::NewEcosystemsProxyClient(repo.url(), auth::NewLiteralCredentialProvider("secret"));
  auto a = Analyzer::NewAnalyzer({WithEcosystemsClient(client)});
  auto r = a->analyzeJavaArtifact(Ctx::Background(), jar);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->VerificationCoverage, 0);
  EXPECT_EQ(r->Details, "Checksum mismatch with Orvane repository\nMaven artifact: org.example:lib:1.0");
  EXPECT_EQ(r->Coordinates, "org.example:lib:1.0");
  ASSERT_EQ(r->VerificationErrors.size(), 2u);
  EXPECT_EQ(r->VerificationErrors[0],
            (VerificationError{"unknown", "no signature files found remotely for org.example:lib:1.0", "", jar}));
  EXPECT_EQ(r->VerificationErrors[1].Type, "checksum_mismatch");
  EXPECT_EQ(r->VerificationErrors[1].Remediation,
            "The artifact doesn't match the Orvane repository version. Try re-downloading from the original source.");
  // A pattern, because the path depends on the sandbox directory. Each digest is cut to its first
  // 12 hex digits.
  EXPECT_THAT(r->VerificationErrors[1].Message, ::testing::MatchesRegex(
      "checksum mismatch for .*lib-1.0.jar: local [0-9a-f]{12}\\.\\.\\. != remote [0-9a-f]{12}\\.\\.\\. \\(SHA256\\)"));
  EXPECT_THAT(box.dir.leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tessary::analyzer
