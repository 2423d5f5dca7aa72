// The cosign verifier against the faithful `cosign` double: real signatures
// made with a throw-away CA, the two command shapes, bundle rewriting and the
// removal of every temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "config/endpoints.h"
#include "platform/strings.h"
#include "support/signing.h"
#include "verify/cosign.h"

namespace tessary::verify {
namespace {

using ::testing::ElementsAre;
using testing::FakeCosignCalls;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::SigningSandbox;
using ::testing::StartsWith;

// Turns a detail into text for comparison. A missing key becomes "<absent>", so tests can also
// assert that a detail was not set; a bool becomes "true" or "false".
std::string detail(const Result& r, const std::string& key) {
  auto it = r.Details.find(key);
  if (it == r.Details.end()) return "<absent>";
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::get<bool>(it->second) ? "true" : "false";
}

// Each test gets its own sandbox and verifier. box is declared first, so PATH and TMPDIR are
// already redirected when the verifier is built and stay so until after it is destroyed.
class CosignVerifierTest : public ::testing::Test {
protected:
  SigningSandbox box;
  CosignVerifier verifier;
  Ctx ctx = Ctx::Background();
  // The expected identity and issuer come from the endpoints functions, not from literals, so the
  // tests follow whatever those return.
  std::string identity = endpoints::JavaCertificateIdentity();
  std::string issuer = endpoints::OIDCIssuer();

  std::string signedBlob(const std::string& name = "app.jar") {
    // The content includes the name, so artifacts with different names also have different
    // signatures.
    auto blob = box.artifact(name, "the artifact " + name);
    box.signDetached(blob, box.vendor);
    return blob;
  }
};

TEST_F(CosignVerifierTest, ValidDetachedSignatureVerifiesAndReportsCertificateNames) {
  auto blob = signedBlob();
  auto [result, err] = verifier.VerifySignature(ctx, blob, blob + ".ovn.sig", blob + ".ovn.crt");
  // Both messages are printed because the returned error is only the bare process failure, while
  // result.Error also carries cosign's explanation.
  ASSERT_FALSE(err) << err.message() << " / " << result.Error.message();
  EXPECT_TRUE(result.Verified);
  EXPECT_EQ(result.Method, "cosign");
  EXPECT_FALSE(result.Error);
  EXPECT_EQ(detail(result, "blob_path"), blob);
  EXPECT_EQ(detail(result, "signature_path"), blob + ".ovn.sig");
  EXPECT_EQ(detail(result, "certificate_path"), blob + ".ovn.crt");
  // The identity is the one the verifier demanded; the subject and issuer below are read from the
  // certificate.
  EXPECT_EQ(detail(result, "certificate_identity"), identity);
  EXPECT_EQ(detail(result, "certificate_subject"), "CN=Orvane Release Signing,O=Orvane");
  EXPECT_EQ(detail(result, "certificate_issuer"), "CN=test-fulcio-root,O=Test Sigstore");

  auto calls = FakeCosignCalls(box.dir);
  ASSERT_EQ(calls.size(), 1u);
  // ElementsAre checks order and count as well, so an extra or moved argument fails the test.
  EXPECT_THAT(calls[0].args,
              ElementsAre("verify-blob", blob, "--signature", blob + ".ovn.sig", "--certificate", blob + ".ovn.crt",
                          "--certificate-identity", identity, "--certificate-oidc-issuer", issuer));
}

// The forms the vendor may publish, all accepted by cosign (and the double).
TEST_F(CosignVerifierTest, AcceptedCertificateAndSignatureForms) {
  testing::CertOptions onlyV1;
  onlyV1.identity = identity;
  onlyV1.issuer = issuer;
  onlyV1.issuerV2 = false;
  // onlyV2 starts as a copy of onlyV1, which has issuerV2 off, so that flag must be turned on
  // again.
  testing::CertOptions onlyV2 = onlyV1;
  onlyV2.issuerV1 = false;
  onlyV2.issuerV2 = true;
  auto v1 = box.pki.issue("only-v1", onlyV1);
  auto v2 = box.pki.issue("only-v2", onlyV2);

  struct Case {
    const char* name;
    std::function<void(const std::string& blob)> write;
  };
  std::vector<Case> cases = {
      {"issuer only in the old extension", [&](const std::string& b) { box.signDetached(b, v1); }},
      {"issuer only in the new extension", [&](const std::string& b) { box.signDetached(b, v2); }},
      {"certificate as Base64 of its PEM",
       [&](const std::string& b) {
         box.signDetached(b, box.vendor);
         // Opening the file again truncates it, so this replaces the PEM that signDetached just
         // wrote and leaves the signature alone.
         std::ofstream(b + ".ovn.crt") << testing::Base64(box.vendor.certPem);
       }},
      {"raw signature bytes",
       [&](const std::string& b) {
         box.signDetached(b, box.vendor);
         // Here only the signature is replaced: the raw bytes from sign() instead of their Base64
         // form.
         std::ofstream(b + ".ovn.sig", std::ios::binary) << box.pki.sign(box.vendor, b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the row's index, giving form-0.jar to form-3.jar. It works only
    // because c is a reference into cases; a copy would have an unrelated address.
    auto blob = box.artifact(std::string("form-") + std::to_string(&c - cases.data()) + ".jar", c.name);
    c.write(blob);
    auto [result, err] = verifier.VerifySignature(ctx, blob, blob + ".ovn.sig", blob + ".ovn.crt");
    EXPECT_TRUE(result.Verified) << result.Error.message();
    EXPECT_FALSE(err);
  }
}

// Each row spoils one thing the real program checks; every one must fail with
// the bare process failure returned and cosign's explanation in the result.
TEST_F(CosignVerifierTest, RejectedSignaturesFailWithExitStatusAndCosignsMessage) {
  struct Case {
    const char* name;
    // Runs after signedBlob() has written a valid set, so whatever it changes is the sole reason
    // for the failure.
    std::function<void(const std::string& blob)> spoil;
    const char* cosignSays;
  };
  testing::CertOptions wrongIdentity;
  wrongIdentity.identity = "https://issuer.orvane.example/identities/someone-else";
  wrongIdentity.issuer = issuer;
  testing::CertOptions wrongIssuer;
  wrongIssuer.identity = identity;
  wrongIssuer.issuer = "https://accounts.example.com";
  testing::CertOptions onlyOldIssuerExt;  // .1.1 alone still names the issuer
  onlyOldIssuerExt.identity = identity;
  onlyOldIssuerExt.issuer = "https://accounts.example.com";
  onlyOldIssuerExt.issuerV2 = false;
  // Creates the directory for the second CA. The double trusts only the sandbox's own CA, so
  // certificates issued here chain to an unknown root.
  box.dir.write("other-ca/.keep", "");
  testing::TestPKI otherCA(box.dir.path() + "/other-ca");

  // The first row changes the blob after signing. The next four sign again with another
  // certificate, replacing both files. The last replaces only the signature, so the certificate is
  // still acceptable but holds a different key.
  std::vector<Case> cases = {
      {"tampered blob", [](const std::string& b) { std::ofstream(b) << "tampered"; }, "invalid signature"},
      {"wrong identity",
       [&](const std::string& b) { box.signDetached(b, box.pki.issue("wrong-identity", wrongIdentity)); },
       "none of the expected identities matched"},
      {"wrong issuer", [&](const std::string& b) { box.signDetached(b, box.pki.issue("wrong-issuer", wrongIssuer)); },
       "none of the expected identities matched"},
      {"wrong issuer in the old extension",
       [&](const std::string& b) { box.signDetached(b, box.pki.issue("old-ext", onlyOldIssuerExt)); },
       "none of the expected identities matched"},
      {"certificate from an untrusted CA", [&](const std::string& b) { box.signDetached(b, otherCA.vendor("rogue")); },
       "certificate signed by unknown authority"},
      {"signature of another key",
       [&](const std::string& b) {
         auto other = box.pki.vendor("second-key");
         std::ofstream(b + ".ovn.sig") << testing::Base64(box.pki.sign(other, b));
       },
       "invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row its own files, case-0.jar to case-5.jar, so nothing spoiled by one row
    // reaches the next.
    auto blob = signedBlob(std::string("case-") + std::to_string(&c - cases.data()) + ".jar");
    c.spoil(blob);
    auto [result, err] = verifier.VerifySignature(ctx, blob, blob + ".ovn.sig", blob + ".ovn.crt");
    EXPECT_FALSE(result.Verified);
    // The returned error is only the exit status; cosign's text is found in result.Error alone.
    EXPECT_EQ(err.message(), "exit status 1");
    EXPECT_THAT(result.Error.message(), StartsWith("cosign verification failed: exit status 1: Error: "));
    EXPECT_THAT(result.Error.message(), HasSubstr(c.cosignSays));
    EXPECT_TRUE(result.Error.is(err)) << "the result's error wraps the process failure";
    // The demanded identity is recorded even on failure, but names from the certificate are not,
    // so a rejected certificate's subject is never reported as if it had been verified.
    EXPECT_EQ(detail(result, "certificate_identity"), identity);
    EXPECT_EQ(detail(result, "certificate_subject"), "<absent>");
  }
}

TEST_F(CosignVerifierTest, MissingInputsStopBeforeCosignRuns) {
  auto blob = signedBlob();
  struct Case {
    std::string blob, sig, crt, expected;
  };
  // In each row exactly one path is bad, so the message must name that one. An empty certificate
  // path is treated as a missing file, not as an optional argument.
  std::vector<Case> cases = {
      {blob + ".gone", blob + ".ovn.sig", blob + ".ovn.crt", "blob file does not exist: " + blob + ".gone"},
      {blob, blob + ".nosig", blob + ".ovn.crt", "signature file does not exist: " + blob + ".nosig"},
      {blob, blob + ".ovn.sig", blob + ".nocrt", "certificate file does not exist: " + blob + ".nocrt"},
      {blob, blob + ".ovn.sig", "", "certificate file does not exist: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto [result, err] = verifier.VerifySignature(ctx, c.blob, c.sig, c.crt);
    EXPECT_EQ(err.message(), c.expected);
    EXPECT_EQ(result.Error.message(), c.expected);
    EXPECT_FALSE(result.Verified);
    // The checks come before any detail is recorded.
    EXPECT_THAT(result.Details, IsEmpty());
  }
  // Checked once after the loop: none of the rows may have started cosign.
  EXPECT_THAT(FakeCosignCalls(box.dir), IsEmpty());
}

TEST_F(CosignVerifierTest, NoCosignOnSearchPath) {
  auto blob = signedBlob();
  // The directory is never created, so a cosign installed on the machine cannot be found either.
  // The verifier already exists at this point, which means the search has to happen on each call.
  box.env.set("PATH", box.dir.path() + "/empty-bin");
  auto [result, err] = verifier.VerifySignature(ctx, blob, blob + ".ovn.sig", blob + ".ovn.crt");
  EXPECT_EQ(err.message(), "cosign CLI not found in PATH; please install cosign");
  EXPECT_EQ(result.Error.message(), err.message());
  // The paths are recorded before the search for cosign and the identity only after it, as the
  // last check shows.
  EXPECT_EQ(detail(result, "blob_path"), blob);
  EXPECT_EQ(detail(result, "certificate_path"), blob + ".ovn.crt");
  EXPECT_EQ(detail(result, "certificate_identity"), "<absent>");
}

TEST_F(CosignVerifierTest, CosignV1BundleIsDecodedIntoAPrivateDirectoryThatIsRemoved) {
  auto blob = box.artifact("app.jar", "payload");
  auto bundle = box.artifact("app.jar.ovn.bundle",
                             testing::CosignV1BundleJson(box.pki.sign(box.vendor, blob), box.vendor.certPem));
  // Giving the same path as signature and certificate is how a caller marks a bundle.
  auto [result, err] = verifier.VerifySignature(ctx, blob, bundle, bundle);
  ASSERT_FALSE(err) << result.Error.message();
  EXPECT_TRUE(result.Verified);
  // The certificate path is the bundle itself, which is no certificate.
  EXPECT_EQ(detail(result, "certificate_subject"), "<absent>");

  auto calls = FakeCosignCalls(box.dir);
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0].args;
  // Ten arguments are the command, the blob and four flag-value pairs. The v1 bundle is thus
  // passed as a detached signature and certificate, with no --bundle flag.
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[2], "--signature");
  EXPECT_EQ(args[4], "--certificate");
  // The private directory must lie directly under TMPDIR, otherwise leftovers() below could not
  // notice it.
  auto dir = std::filesystem::path(args[3]).parent_path();
  EXPECT_EQ(dir.parent_path().string(), box.dir.tmp());
  EXPECT_THAT(dir.filename().string(), StartsWith("cosign-v1-bundle-"));
  EXPECT_EQ(std::filesystem::path(args[3]).filename(), "signature.sig");
  EXPECT_EQ(args[5], (dir / "certificate.crt").string());
  // The modes come from the double's record of its run, because the files themselves are already
  // gone.
  EXPECT_EQ(calls[0].fileModes.at(args[3]), 0600);
  EXPECT_EQ(calls[0].fileModes.at(args[5]), 0600);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

TEST_F(CosignVerifierTest, SigstoreBundleIsPassedAsAPrivateCopy) {
  auto blob = box.artifact("app.jar", "payload");
  // The bundle is given the same content as the artifact, so its digest matches this blob and no
  // other.
  auto bundle = box.artifact(
      "app.jar.ovn.bundle", testing::SigstoreBundleJson(box.pki.sign(box.vendor, blob), box.vendor.certDer, "payload"));
  auto [result, err] = verifier.VerifySignature(ctx, blob, bundle, bundle);
  ASSERT_FALSE(err) << result.Error.message();
  EXPECT_TRUE(result.Verified);

  auto args = FakeCosignCalls(box.dir).at(0).args;
  // Eight arguments are the command, the blob and three flag-value pairs: one --bundle takes the
  // place of the separate signature and certificate.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[2], "--bundle");
  auto copy = std::filesystem::path(args[3]);
  EXPECT_EQ(copy.filename(), "bundle.json");
  EXPECT_THAT(copy.parent_path().filename().string(), StartsWith("cosign-bundle-"));
  EXPECT_EQ(FakeCosignCalls(box.dir).at(0).fileModes.at(args[3]), 0600);
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());

  // A bundle over other content fails: the digest does not match the blob.
  auto other = box.artifact("other.jar", "other payload");
  // The private copy must also be removed when verification fails, which the leftovers check after
  // this call shows.
  auto [mismatch, mismatchErr] = verifier.VerifySignature(ctx, other, bundle, bundle);
  EXPECT_FALSE(mismatch.Verified);
  EXPECT_THAT(mismatch.Error.message(), HasSubstr("matching bundle to payload"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Material that is not a rewritable bundle goes to cosign under the caller's
// own path, and no temporary directory is made.
TEST_F(CosignVerifierTest, OtherBundleContentsArePassedAsTheyAre) {
  auto blob = box.artifact("app.jar", "payload");
  struct Case {
    const char* name;
    std::string content;
  };
  // Each row leaves the rewriting path at a different point: a known format that is not rewritten,
  // text or JSON that has no recognisable format, and v1 bundles that fail in decoding or for an
  // empty field. None of these stops the call; cosign gets the file and judges it.
  std::vector<Case> cases = {
      {"in-toto statement", R"({"_type": "https://in-toto.io/Statement/v1", "subject": []})"},
      {"PEM text", box.vendor.certPem},
      {"empty file", ""},
      {"not JSON", "this is not json"},
      {"JSON array", "[1, 2]"},
      {"v1 bundle with bad Base64", R"({"base64Signature": "!!!", "cert": "LS0t"})"},
      {"v1 bundle with empty cert", R"({"base64Signature": "AAAA", "cert": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row overwrites the same file, so the bundle path stays equal while the content
    // changes.
    auto bundle = box.artifact("app.jar.ovn.bundle", c.content);
    auto [result, err] = verifier.VerifySignature(ctx, blob, bundle, bundle);
    EXPECT_FALSE(result.Verified);
    EXPECT_EQ(err.message(), "exit status 1");
    // back() is the call of the current row, since the double's record grows with each one.
    auto args = FakeCosignCalls(box.dir).back().args;
    EXPECT_THAT(args, ElementsAre("verify-blob", blob, "--bundle", bundle, "--certificate-identity", identity,
                                  "--certificate-oidc-issuer", issuer));
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  }
}

TEST_F(CosignVerifierTest, ProvenancePathsSkipFormatDetection) {
  auto blob = box.artifact("pkg.whl", "wheel");
  // A cosign v1 bundle would be rewritten, but a "provenance" path is used directly.
  auto provenance = box.artifact("provenance-files/pkg.whl.bundle",
                                 testing::CosignV1BundleJson(box.pki.sign(box.vendor, blob), box.vendor.certPem));
  // The identity and issuer given here must replace the defaults in the command. They match no
  // certificate, so the test looks at the arguments and does not expect success.
  auto [result, err] = verifier.VerifySignatureWithIdentity(ctx, blob, provenance, provenance, "id-x", "iss-y");
  EXPECT_THAT(FakeCosignCalls(box.dir).back().args,
              ElementsAre("verify-blob", blob, "--bundle", provenance, "--certificate-identity", "id-x",
                          "--certificate-oidc-issuer", "iss-y"));
  // The detail reports the caller's identity as well, not the default.
  EXPECT_EQ(detail(result, "certificate_identity"), "id-x");
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

TEST(CosignBundleRecognition, BundleNeedsEqualPathsAndABundleName) {
  struct Case {
    std::string sig, crt;
    bool bundle;
  };
  // Equal paths are necessary but not enough. The name must also fit: "provenance" may stand in a
  // directory name, while ".bundle" counts only at the end and in lower case. "bundle.json.tmp" is
  // accepted although ".bundle.bak" is not.
  std::vector<Case> cases = {
      {"a.jar.ovn.bundle", "a.jar.ovn.bundle", true},
      {"x/provenance/a.whl", "x/provenance/a.whl", true},
      {"a.whl.publish.attestation-provenance", "a.whl.publish.attestation-provenance", true},
      {"dir/bundle.json.tmp", "dir/bundle.json.tmp", true},
      {"a.jar.ovn.bundle", "a.jar.ovn.crt", false},
      {"a.jar.sig", "a.jar.sig", false},
      {"a.jar.BUNDLE", "a.jar.BUNDLE", false},
      {"a.jar.bundle.bak", "a.jar.bundle.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CosignVerifier::isBundleFile(c.sig, c.crt), c.bundle) << c.sig;
}

TEST_F(CosignVerifierTest, EqualSigPathsAreNotABundle) {
  auto blob = box.artifact("app.jar", "payload");
  auto sig = box.artifact("app.jar.sig", "c2ln");
  // The result is ignored because the material is not valid; only the shape of the command matters
  // here.
  verifier.VerifySignature(ctx, blob, sig, sig);
  EXPECT_THAT(FakeCosignCalls(box.dir).back().args,
              ElementsAre("verify-blob", blob, "--signature", sig, "--certificate", sig, "--certificate-identity",
                          identity, "--certificate-oidc-issuer", issuer));
}

TEST_F(CosignVerifierTest, PathsThatLookLikeFlagsAreNotTakenForFlags) {
  auto previous = std::filesystem::current_path();
  // Relative names are needed to get an argument that begins with a dash; an absolute path starts
  // with a slash and could not be mistaken for a flag.
  std::filesystem::current_path(box.dir.path());
  auto blob = box.artifact("-app.jar", "payload");
  box.signDetached(blob, box.vendor);
  auto [result, err] = verifier.VerifySignature(ctx, "-app.jar", "-app.jar.ovn.sig", "-app.jar.ovn.crt");
  EXPECT_TRUE(result.Verified) << result.Error.message();
  // The "./" prefix names the same file but no longer starts with a dash, so cosign reads it as a
  // path.
  EXPECT_EQ(FakeCosignCalls(box.dir).back().args.at(1), "./-app.jar");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(previous);
}

TEST_F(CosignVerifierTest, VerboseLinesNameEachStep) {
  auto blob = box.artifact("app.jar", "payload");
  // Content that is not JSON makes format detection fail. The expected lines then show that this
  // is only reported and that the run goes on with the bundle as it is.
  auto bundle = box.artifact("app.jar.ovn.bundle", "not json at all");
  verifier.SetDiagnostics(std::make_shared<Diagnostics>(true));
  ::testing::internal::CaptureStdout();
  verifier.VerifySignature(ctx, blob, bundle, bundle);
  std::string out = ::testing::internal::GetCapturedStdout();
  // These checks look for each line separately and do not fix their order.
  EXPECT_THAT(out, HasSubstr("Verifying signature for " + blob + " using cosign CLI\n"));
  EXPECT_THAT(out, HasSubstr("Using certificate identity: " + identity + "\n"));
  EXPECT_THAT(out, HasSubstr("Failed to detect bundle format: invalid JSON: "));
  EXPECT_THAT(out, HasSubstr("Using bundle file for verification\n"));
  EXPECT_THAT(out, HasSubstr("Cosign verification failed: exit status 1\n"));
  EXPECT_THAT(out, HasSubstr("Error: unmarshaling bundle"));  // cosign's standard error
}

TEST_F(CosignVerifierTest, QuietByDefault) {
  auto blob = signedBlob();
  ::testing::internal::CaptureStdout();
  auto [result, err] = verifier.VerifySignature(ctx, blob, blob + ".ovn.sig", blob + ".ovn.crt");
  // Even a successful run that starts a process may print nothing unless diagnostics were turned
  // on.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(result.Verified);
}

TEST(CosignVerifierOptions, NewVerifierAppliesDiagnosticsOption) {
  auto quiet = NewVerifier();
  auto loud = NewVerifier({WithDiagnostics(std::make_shared<Diagnostics>(true))});
  // The cast to a reference throws if NewVerifier returns another type, so this also checks which
  // verifier is the default.
  EXPECT_FALSE(dynamic_cast<CosignVerifier&>(*quiet).diagnostics()->isVerbose());
  EXPECT_TRUE(dynamic_cast<CosignVerifier&>(*loud).diagnostics()->isVerbose());
}

TEST(CosignVerifierOptions, ResultBuilders) {
  Result r = NewResult("cosign");
  EXPECT_FALSE(r.Verified);
  EXPECT_FALSE(r.Error);
  EXPECT_THAT(r.Details, IsEmpty());
  // The calls chain and change r itself, as the checks below read r. The text is wrapped in
  // std::string because a plain character pointer also converts to bool, the other type a detail
  // can hold.
  r.WithDetail("a", std::string("x")).WithDetail("b", true).WithError(Error::New("boom"));
  EXPECT_EQ(std::get<std::string>(r.Details["a"]), "x");
  EXPECT_TRUE(std::get<bool>(r.Details["b"]));
  EXPECT_EQ(r.Error.message(), "boom");
}

// A run cut short by the context is killed, reported as a failure, and its
// bundle directory is still removed.
TEST(CosignVerifierCancellation, ContextDeadlineKillsCosignAndCleansUp) {
  // This test builds its own sandbox instead of using the fixture, since the double must be told
  // to sleep when it is written.
  testing::FakeCosignOptions slow;
  slow.sleepSeconds = 30;
  SigningSandbox box(slow);
  auto blob = box.artifact("app.jar", "payload");
  auto bundle = box.artifact("app.jar.ovn.bundle",
                             testing::CosignV1BundleJson(box.pki.sign(box.vendor, blob), box.vendor.certPem));
  CosignVerifier verifier;
  auto started = std::chrono::steady_clock::now();
  auto [result, err] =
      verifier.VerifySignature(Ctx::Background().withTimeout(std::chrono::milliseconds(300)), blob, bundle, bundle);
  // The double sleeps 30 seconds and the deadline is 0.3 seconds. Returning within 20 proves that
  // the call did not wait for the sleep to end, and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(result.Verified);
  // The cause is reported as the deadline and not as the exit status or signal of the killed
  // process.
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_THAT(result.Error.message(), StartsWith("cosign verification failed: context deadline exceeded: "));
  // Cleanup must not depend on cosign ending by itself.
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

TEST_F(CosignVerifierTest, ConcurrentCallsOnOneVerifierAreIndependent) {
  // Alternate good and tampered artifacts, detached and bundled, all at once.
  constexpr int kCalls = 8;
  std::vector<std::string> blobs;
  std::vector<std::string> sigs;
  std::vector<bool> shouldVerify;
  // All files are prepared before any thread starts, so the threads only read these vectors.
  for (int i = 0; i < kCalls; ++i) {
    auto blob = box.artifact("c" + std::to_string(i) + ".jar", "content " + std::to_string(i));
    std::string sig;
    if (i % 2 == 0) {
      box.signDetached(blob, box.vendor);
      sig = blob + ".ovn.sig";
    } else {
      sig = box.artifact("c" + std::to_string(i) + ".jar.ovn.bundle",
                         testing::CosignV1BundleJson(box.pki.sign(box.vendor, blob), box.vendor.certPem));
    }
    // Parity picks the form and i % 4 picks the verdict, so the two are independent: 0 is good and
    // detached, 1 good and bundled, 2 tampered and detached, 3 tampered and bundled. With eight
    // calls each pair occurs twice.
    bool good = i % 4 < 2;
    // Rewrites the blob after it was signed, so the signature or bundle no longer fits its
    // content.
    if (!good) box.artifact("c" + std::to_string(i) + ".jar", "tampered " + std::to_string(i));
    blobs.push_back(blob);
    sigs.push_back(sig);
    shouldVerify.push_back(good);
  }
  // Sized in advance so that each thread writes its own element. Appending from the threads would
  // need a lock.
  std::vector<Outcome> outcomes(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value because the loop changes it while threads run; the vectors are shared
    // by reference.
    threads.emplace_back([&, i] {
      // Even calls pass separate files; odd ones repeat the signature path, which marks it as a
      // bundle.
      std::string crt = i % 2 == 0 ? blobs[i] + ".ovn.crt" : sigs[i];
      outcomes[i] = verifier.VerifySignature(Ctx::Background(), blobs[i], sigs[i], crt);
    });
  }
  // All threads must finish before the outcomes are read and before leftovers() can be meaningful.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].first.Verified, shouldVerify[i]);
    EXPECT_EQ(static_cast<bool>(outcomes[i].second), !shouldVerify[i]);
    // The path shows that a result belongs to its own call and was not mixed with another
    // thread's.
    EXPECT_EQ(detail(outcomes[i].first, "blob_path"), blobs[i]);
  }
  // Tampered artifacts count too, since it is cosign that rejects them: eight calls must give
  // eight recorded runs.
  EXPECT_EQ(FakeCosignCalls(box.dir).size(), static_cast<size_t>(kCalls));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

}  // namespace
}  // namespace tessary::verify
