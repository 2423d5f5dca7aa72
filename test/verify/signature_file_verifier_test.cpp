// The search for signature files beside an artifact and how verifier
// outcomes are normalised.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "support/signing.h"
#include "verify/file_verifier.h"

namespace tessary::verify {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records what it is asked and answers as configured.
class RecordingVerifier : public Verifier {
public:
  // One recorded request. The identity and issuer arguments are dropped, so these tests can assert
  // on paths but not on who was expected to sign.
  struct Call {
    std::string blob, signature, certificate;
  };
  // Consulted only while fail is empty; false gives a completed check that did not verify, not an
  // outcome error.
  bool verify = true;
  // When set, it takes precedence over verify and is returned as the error half of the outcome.
  Error fail;

  // Forwards to the identity overload, so whichever entry point is used, one request adds exactly
  // one entry to calls.
  Outcome VerifySignature(const Ctx& ctx, const std::string& blob, const std::string& signature,
                          const std::string& certificate) override {
    return VerifySignatureWithIdentity(ctx, blob, signature, certificate, "id", "issuer");
  }
  Outcome VerifySignatureWithIdentity(const Ctx&, const std::string& blob, const std::string& signature,
                                      const std::string& certificate, const std::string&, const std::string&) override {
    {
      // The lock covers only the append; the tests read calls directly, after the verification
      // call has returned.
      std::lock_guard lock(mu);
      calls.push_back({blob, signature, certificate});
    }
    Result r = NewResult("cosign");
    // A marker detail that lets a test tell whether the verifier's own result was kept or
    // replaced.
    r.WithDetail("from_verifier", true);
    if (fail) {
      // The result and the outcome deliberately carry different messages, so a test can tell which
      // of the two reached the caller.
      r.WithError(Error::New("cosign verification failed: exit status 1: details"));
      return {r, fail};
    }
    r.Verified = verify;
    if (!verify) r.WithError(Error::New("not verified"));
    return {r, {}};
  }

  std::mutex mu;
  std::vector<Call> calls;
};

// Reads a detail that must hold a string: std::get throws std::bad_variant_access for another
// type, such as the boolean from_verifier. A missing key yields a marker that no expected path
// equals, so the assertion fails readably.
std::string text(const Result& r, const std::string& key) {
  auto it = r.Details.find(key);
  return it == r.Details.end() ? "<absent>" : std::get<std::string>(it->second);
}

TEST(FileVerifier, SearchOrderPicksTheFirstCompleteSet) {
  struct Case {
    const char* name;
    std::set<std::string> present;  // suffixes beside app.jar
    std::string sig, crt;           // expected pair ("" = none found)
  };
  const Case cases[] = {
      {"vendor pair wins over everything",
       {".ovn.sig", ".ovn.crt", ".ovn.bundle", ".sig", ".crt"},
       ".ovn.sig",
       ".ovn.crt"},
      {"vendor bundle", {".ovn.bundle", ".sig", ".crt"}, ".ovn.bundle", ".ovn.bundle"},
      {"vendor signature without its certificate", {".ovn.sig", ".sig", ".crt"}, ".sig", ".crt"},
      {"vendor certificate alone", {".ovn.crt", ".ovn.bundle"}, ".ovn.bundle", ".ovn.bundle"},
      {"mixed families are no set", {".ovn.sig", ".crt"}, "", ""},
      {"regular signature alone", {".sig"}, "", ""},
      {"nothing", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verifier = std::make_shared<RecordingVerifier>();
    FileVerifier fv(verifier, QuietDiagnostics());
    std::vector<std::string> asked;
    // Replaces the disk lookup, so the /art paths need not exist. The captured locals belong to
    // the same loop pass as fv.
    fv.setFileExists([&](const std::string& p) {
      asked.push_back(p);
      for (const auto& s : c.present)
        if (p == "/art/app.jar" + s) return true;
      return false;
    });
    auto [result, err] = fv.VerifyArtifactSignature(Ctx::Background(), "/art/app.jar");
    EXPECT_FALSE(err);
    // Finding nothing is an unverified result rather than an outcome error, and the verifier must
    // not be called at all. The message uses the base name, app.jar, not the full path.
    if (c.sig.empty()) {
      EXPECT_THAT(verifier->calls, IsEmpty());
      EXPECT_FALSE(result.Verified);
      EXPECT_EQ(result.Method, "cosign");
      EXPECT_EQ(result.Error.message(), "no signature file(s) found for app.jar");
      EXPECT_THAT(result.Details, IsEmpty());
      continue;
    }
    // Must be an ASSERT, since the lines below index calls[0].
    ASSERT_EQ(verifier->calls.size(), 1u);
    EXPECT_EQ(verifier->calls[0].blob, "/art/app.jar");
    EXPECT_EQ(verifier->calls[0].signature, "/art/app.jar" + c.sig);
    EXPECT_EQ(verifier->calls[0].certificate, "/art/app.jar" + c.crt);
    EXPECT_TRUE(result.Verified);
    EXPECT_EQ(text(result, "blob_path"), "/art/app.jar");
    EXPECT_EQ(text(result, "signature_path"), "/art/app.jar" + c.sig);
    EXPECT_EQ(text(result, "certificate_path"), "/art/app.jar" + c.crt);
    EXPECT_EQ(result.Details.count("from_verifier"), 1u) << "the verifier's own details are kept";
  }
}

// With every lookup answering no, the order of questions shows the search itself: a missing
// .ovn.sig skips .ovn.crt, the bundle is tried next, and a missing .sig skips .crt. That makes
// three lookups instead of five.
TEST(FileVerifier, CertificateIsOnlyLookedForWhenTheSignatureExists) {
  auto verifier = std::make_shared<RecordingVerifier>();
  FileVerifier fv(verifier, QuietDiagnostics());
  std::vector<std::string> asked;
  fv.setFileExists([&](const std::string& p) {
    asked.push_back(p);
    return false;
  });
  fv.VerifyArtifactSignature(Ctx::Background(), "a.whl");
  EXPECT_THAT(asked, ElementsAre("a.whl.ovn.sig", "a.whl.ovn.bundle", "a.whl.sig"));
}

TEST(FileVerifier, VerifierErrorBecomesAResultWithoutDetails) {
  auto verifier = std::make_shared<RecordingVerifier>();
  verifier->fail = Error::New("exit status 1");
  FileVerifier fv(verifier, QuietDiagnostics());
  // Only the bundle exists, so the search does reach the verifier and the failure comes from
  // there.
  fv.setFileExists([](const std::string& p) { return p == "x.jar.ovn.bundle"; });
  auto [result, err] = fv.VerifyArtifactSignature(Ctx::Background(), "x.jar");
  // The outcome error is moved into the result. Its text is the one from fail, not the longer one
  // the double put in its own result, and the from_verifier marker is gone, so that inner result
  // was discarded.
  EXPECT_FALSE(err);
  EXPECT_FALSE(result.Verified);
  EXPECT_EQ(result.Error.message(), "exit status 1");
  EXPECT_THAT(result.Details, IsEmpty());
}

// Contrast with the error case: here the verifier returns no outcome error, so its result is kept,
// message included, and the paths are added to it.
TEST(FileVerifier, UnverifiedResultKeepsItsErrorAndGetsPaths) {
  auto verifier = std::make_shared<RecordingVerifier>();
  verifier->verify = false;
  FileVerifier fv(verifier, std::make_shared<Diagnostics>(true));
  // Every file exists, so the first candidate pair is chosen.
  fv.setFileExists([](const std::string&) { return true; });
  ::testing::internal::CaptureStdout();
  auto [result, err] = fv.VerifyArtifactSignature(Ctx::Background(), "/d/x.jar");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.Error.message(), "not verified");
  EXPECT_EQ(text(result, "signature_path"), "/d/x.jar.ovn.sig");
  // The found line prints full paths, while the failure line prints only the base name. The
  // comparison is exact, so any extra output breaks it.
  EXPECT_EQ(out,
            "Found Orvane signature files: /d/x.jar.ovn.sig, /d/x.jar.ovn.crt\n"
            "Signature verification failed for x.jar: not verified\n");
}

TEST(FileVerifier, VerboseLinesForFoundAndMissingFiles) {
  auto verifier = std::make_shared<RecordingVerifier>();
  FileVerifier fv(verifier, std::make_shared<Diagnostics>(true));
  fv.setFileExists([](const std::string& p) { return p == "/d/y.jar.sig" || p == "/d/y.jar.crt"; });
  ::testing::internal::CaptureStdout();
  // Both calls share one capture: y.jar has a regular pair and z.jar has nothing, which also fixes
  // the order of the lines.
  fv.VerifyArtifactSignature(Ctx::Background(), "/d/y.jar");
  fv.VerifyArtifactSignature(Ctx::Background(), "/d/z.jar");
  // The line for missing files shows the full path, unlike the result message for the same
  // situation, which uses the base name.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Found regular signature files: /d/y.jar.sig, /d/y.jar.crt\n"
            "Signature verification successful for y.jar\n"
            "No signature file(s) found for /d/z.jar\n");
}

// No setFileExists call here, so the lookup falls to the default and real files are needed. The
// bundle's content is irrelevant because the recording double never opens it.
TEST(FileVerifier, DefaultExistenceTestUsesTheFileSystem) {
  testing::TestDir dir;
  auto jar = dir.write("app.jar", "x");
  dir.write("app.jar.ovn.bundle", "{}");
  EXPECT_TRUE(osFileExists(jar));
  EXPECT_FALSE(osFileExists(jar + ".missing"));
  EXPECT_FALSE(osFileExists(""));
  auto verifier = std::make_shared<RecordingVerifier>();
  auto fv = NewFileVerifier(verifier);
  fv->VerifyArtifactSignature(Ctx::Background(), jar);
  ASSERT_EQ(verifier->calls.size(), 1u);
  EXPECT_EQ(verifier->calls[0].signature, jar + ".ovn.bundle");
}

// The whole chain with the real cosign verifier and the double.
TEST(FileVerifier, RealVerifierFailureKeepsOnlyTheProcessFailure) {
  testing::SigningSandbox box;
  auto jar = box.artifact("app.jar", "payload");
  // Signs the bytes present now; the later rewrite leaves this signature as it was.
  box.signDetached(jar, box.vendor);
  auto fv = NewFileVerifier(NewVerifier());
  auto [good, goodErr] = fv->VerifyArtifactSignature(Ctx::Background(), jar);
  EXPECT_TRUE(good.Verified) << good.Error.message();
  // The subject is a detail from the real verifier, so seeing it here shows that details survive a
  // successful check.
  EXPECT_EQ(text(good, "certificate_subject"), "CN=Orvane Release Signing,O=Orvane");

  // Changes the content under the same name, so the signature files are still found but no longer
  // match the artifact.
  box.artifact("app.jar", "tampered");
  auto [bad, badErr] = fv->VerifyArtifactSignature(Ctx::Background(), jar);
  EXPECT_FALSE(badErr);
  EXPECT_FALSE(bad.Verified);
  // Only the short process error remains, the same shape that the double imitates through fail.
  EXPECT_EQ(bad.Error.message(), "exit status 1");
  EXPECT_THAT(bad.Details, IsEmpty());
}

}  // namespace
}  // namespace tessary::verify
