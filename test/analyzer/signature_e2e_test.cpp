// The signature step through the real binary: a JAR beside valid vendor
// signature files is reported fully verified, and nothing is left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_orvcli.h"
#include "support/signing.h"

namespace tessary::analyzer {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class SignatureEndToEnd : public ::testing::Test {
protected:
  testing::SigningSandbox box;
  std::string jar;

  void SetUp() override {
    testing::WriteFakeOrvcli(box.dir);
    jar = box.artifact("app.jar", "PK\x03\x04 not really a jar");
  }
};

TEST_F(SignatureEndToEnd, SignedJarIsFullyVerifiedInText) {
  box.signDetached(jar, box.vendor);
  auto run = testing::RunTessary(box.dir, {jar});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Artifact: " + jar));
  EXPECT_THAT(run.out, HasSubstr("Verification Coverage: 100.00%"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// The JSON report of one artifact carries its coverage and summary; the
// evidence records themselves are checked in-process (signature_step_test).
TEST_F(SignatureEndToEnd, SignedJarInDetailedJson) {
  box.signDetached(jar, box.vendor);
  auto run = testing::RunTessary(box.dir, {"-o", "json", "-d", jar});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  auto start = run.out.find('{');
  ASSERT_NE(start, std::string::npos) << run.out;
  auto doc = nlohmann::json::parse(run.out.substr(start), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run.out;
  EXPECT_EQ(doc["artifact"], jar);
  EXPECT_EQ(doc["artifactVerificationCoverage"].get<double>(), 100.0);
  EXPECT_EQ(doc["details"], "Fully verified by Orvane (signature verified)");
}

TEST_F(SignatureEndToEnd, BundlesAreVerifiedAndTheirDirectoriesRemoved) {
  const std::pair<const char*, std::string> bundles[] = {
      {"cosign v1", testing::CosignV1BundleJson(box.pki.sign(box.vendor, jar), box.vendor.certPem)},
      {"sigstore",
       testing::SigstoreBundleJson(box.pki.sign(box.vendor, jar), box.vendor.certDer, testing::ReadFile(jar))},
  };
  for (const auto& [name, content] : bundles) {
    SCOPED_TRACE(name);
    box.artifact("app.jar.ovn.bundle", content);
    auto run = testing::RunTessary(box.dir, {jar});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Verification Coverage: 100.00%"));
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  }
  auto calls = testing::FakeCosignCalls(box.dir);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].args[3], HasSubstr("/cosign-v1-bundle-"));
  EXPECT_THAT(calls[1].args[3], HasSubstr("/cosign-bundle-"));
}

// A tampered JAR is no archive any more, so its analysis fails; what matters
// here is that it is never reported verified and that no bundle directory
// survives the run. The bundle is tried twice: by the signature step and by
// the Java analysis' own look beside the archive.
TEST_F(SignatureEndToEnd, UnprovenJarIsNeverVerified) {
  box.artifact("app.jar.ovn.bundle", testing::CosignV1BundleJson(box.pki.sign(box.vendor, jar), box.vendor.certPem));
  std::ofstream(jar) << "tampered";
  auto run = testing::RunTessary(box.dir, {jar});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_THAT(run.out, Not(HasSubstr("100.00%")));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  EXPECT_EQ(testing::FakeCosignCalls(box.dir).size(), 2u);
}

TEST_F(SignatureEndToEnd, VerboseRunShowsTheSignatureStep) {
  box.signDetached(jar, box.vendor);
  auto run = testing::RunTessary(box.dir, {"-v", jar});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Checking for signatures: " + jar));
  EXPECT_THAT(run.out, HasSubstr("Found Orvane signature files: " + jar + ".ovn.sig, " + jar + ".ovn.crt"));
  EXPECT_THAT(run.out, HasSubstr("Cosign verification successful"));
  EXPECT_THAT(run.out, HasSubstr("Signature verification successful, considering artifact fully built from source"));
}

}  // namespace
}  // namespace tessary::analyzer
