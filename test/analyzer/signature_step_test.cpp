// The signature step every local file passes first, the texts of its
// evidence records, and how its evidence merges with the analysis by kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "analyzer/analyzer.h"
#include "analyzer/signature_step.h"
#include "support/signing.h"
#include "verify/verifier.h"

namespace tessary::analyzer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A start value with a recognisable text and default coverage, so a test can tell whether the step
// changed the result or left it alone.
Result freshResult() {
  Result r;
  r.Details = "No verification detected";
  return r;
}

// On success the step itself fills in coverage, details and primary method, and adds exactly one
// method record.
TEST(SignatureStep, VerifiedSignatureProvesTheFile) {
  testing::SigningSandbox box;
  auto jar = box.artifact("app.jar", "payload");
  // The signature covers the file's content, so the artifact has to be written before it is
  // signed.
  box.signDetached(jar, box.vendor);
  auto analyzer = Analyzer::NewAnalyzer();
  Result result = freshResult();
  analyzer->performSignatureVerification(Ctx::Background(), jar, result);
  EXPECT_EQ(result.VerificationCoverage, 100);
  EXPECT_EQ(result.Details, "Fully verified by Orvane (signature verified)");
  EXPECT_EQ(result.PrimaryMethod, "signature verification");
  EXPECT_THAT(result.VerificationMethods,
              ElementsAre(VerificationMethod{"signature", "local", jar, "Signature verified successfully"}));
}

// The failures a user meets, through the real verifier and the cosign double:
// each leaves the result unproven with a readable "signature" method.
TEST(SignatureStep, FailuresBecomeReadableEvidence) {
  // Shared by the cases where signature files are present but checking them fails; missing files
  // or a missing cosign have texts of their own.
  const std::string runFailed = "Signature verification failed with error during execution";
  struct Case {
    const char* name;
    // Runs after the artifact exists and before the analyzer is created, and may change the files,
    // the certificates or the environment of its own sandbox.
    std::function<void(testing::SigningSandbox&, const std::string& jar)> prepare;
    std::string details;
  };
  std::vector<Case> cases = {
      {"no signature files", [](auto&, auto&) {},
       "Signature verification error: no signature file(s) found for app.jar"},
      {"tampered blob",
       [](auto& box, auto& jar) {
         // Signing comes first, so the signature belongs to "payload" and no longer fits the new
         // content. The temporary stream closes at the end of its statement, which flushes the
         // text before the analyzer reads it.
         box.signDetached(jar, box.vendor);
         std::ofstream(jar) << "tampered";
       },
       runFailed},
      {"wrong identity",
       [](auto& box, auto& jar) {
         // The issuer stays in the vendor's domain and only the identity is wrong; the next case
         // does the reverse, so the two checks are exercised separately.
         testing::CertOptions o;
         o.identity = "https://issuer.orvane.example/identities/intruder";
         o.issuer = "https://issuer.orvane.example/";
         box.signDetached(jar, box.pki.issue("intruder", o));
       },
       runFailed},
      {"wrong issuer",
       [](auto& box, auto& jar) {
         testing::CertOptions o;
         o.identity = "https://issuer.orvane.example/identities/java-release";
         o.issuer = "https://accounts.example.com";
         box.signDetached(jar, box.pki.issue("elsewhere", o));
       },
       runFailed},
      {"unreadable bundle", [](auto& box, auto&) { box.artifact("app.jar.ovn.bundle", "{not json"); }, runFailed},
      {"bundle without read permission", [](auto& box, auto&) { box.dir.write("app.jar.ovn.bundle", "{}", 0000); },
       runFailed},
      {"missing certificate file",
       [](auto& box, auto& jar) {
         box.signDetached(jar, box.vendor);
         // Without its certificate the remaining .ovn.sig counts for nothing, so the text is the
         // same as with no signature files at all.
         std::remove((jar + ".ovn.crt").c_str());
       },
       "Signature verification error: no signature file(s) found for app.jar"},
      {"no cosign on the search path",
       [](auto& box, auto& jar) {
         box.signDetached(jar, box.vendor);
         // The signature files are complete here, so the message has to name the missing tool and
         // not the files.
         box.env.set("PATH", box.dir.path() + "/nothing-here");
       },
       "Signature verification error: cosign CLI not found in PATH; please install cosign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that each case starts clean; a bundle left by one case would
    // otherwise lie beside the next case's jar.
    testing::SigningSandbox box;
    auto jar = box.artifact("app.jar", "payload");
    c.prepare(box, jar);
    auto analyzer = Analyzer::NewAnalyzer();
    Result result = freshResult();
    analyzer->performSignatureVerification(Ctx::Background(), jar, result);
    // A failed check only adds a record: coverage, details and primary method keep the values from
    // freshResult.
    EXPECT_EQ(result.VerificationCoverage, 0);
    EXPECT_EQ(result.Details, "No verification detected");
    EXPECT_EQ(result.PrimaryMethod, "");
    EXPECT_THAT(result.VerificationMethods, ElementsAre(VerificationMethod{"signature", "local", jar, c.details}));
    // Every text above must be recognised as a failure, since the merge with the kind's own
    // evidence treats failed and successful records differently.
    EXPECT_TRUE(isFailedMethod(result.VerificationMethods[0]));
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  }
}

// The file has no signature, so the lines cover the announcement and the "nothing found" message.
TEST(SignatureStep, VerboseLines) {
  testing::SigningSandbox box;
  auto file = box.artifact("notes.txt", "x");
  auto analyzer = Analyzer::NewAnalyzer({WithDiagnostics(std::make_shared<Diagnostics>(true))});
  Result result = freshResult();
  ::testing::internal::CaptureStdout();
  analyzer->performSignatureVerification(Ctx::Background(), file, result);
  // This ends the capture started above and has to come before the expectations, or their own
  // failure output would be captured as well.
  std::string out = ::testing::internal::GetCapturedStdout();
  // Both lines are in one pattern, which fixes their order and allows nothing between them.
  EXPECT_THAT(out, HasSubstr("Checking for signatures: " + file + "\nFile verifier available: true\n"));
  EXPECT_THAT(out, HasSubstr("No signature file(s) found for " + file + "\n"));
}

// A verifier that records the remote origin in the analysis' metadata, as the
// Java and Python lookups do, before answering.
class RemoteMarkingVerifier : public verify::Verifier {
public:
  // Set after construction, because the callback needs the analyzer, and the analyzer is built
  // with this verifier. It may stay empty.
  std::function<void()> onCall;
  // Forwards to the other overload, so the callback runs whichever of the two the analyzer calls.
  verify::Outcome VerifySignature(const Ctx& ctx, const std::string& b, const std::string& s,
                                  const std::string& c) override {
    return VerifySignatureWithIdentity(ctx, b, s, c, "", "");
  }
  verify::Outcome VerifySignatureWithIdentity(const Ctx&, const std::string&, const std::string&, const std::string&,
                                              const std::string&, const std::string&) override {
    // Called before the answer is returned, so the metadata is already changed when the analyzer
    // reads the outcome.
    if (onCall) onCall();
    auto r = verify::NewResult("cosign");
    r.Verified = true;
    return {r, {}};
  }
};

// The file and its bundle are both local; only the metadata written during the call turns the
// record's location into "remote".
TEST(SignatureStep, RemoteSignatureSourceMarksTheMethodRemote) {
  testing::TestDir dir;
  auto file = dir.write("notes.txt", "x");
  // The content plays no part, as the double answers Verified without reading it.
  dir.write("notes.txt.ovn.bundle", "{}");
  auto verifier = std::make_shared<RemoteMarkingVerifier>();
  auto analyzer = Analyzer::NewAnalyzer({WithVerifier(verifier)});
  // The lambda captures the local analyzer by reference, which holds because it only runs inside
  // the Analyze call below.
  verifier->onCall = [&] {
    analyzer->withMetadata([](ArtifactMetadata& m) {
      m.FoundSignatures = true;
      m.SignatureSource = "remote";
    });
  };
  auto result = analyzer->Analyze(Ctx::Background(), file);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->VerificationCoverage, 100);
  EXPECT_THAT(result->VerificationMethods,
              ElementsAre(VerificationMethod{"signature", "remote", file, "Signature verified successfully"}));
}

// Through Analyze: a proved file is not analysed further, whatever its kind.
TEST(SignatureStep, AnalyzeStopsAtAVerifiedSignature) {
  testing::SigningSandbox box;
  // Neither file could pass its own analysis: the jar is plain text and .txt is an unsupported
  // type. Success therefore shows that the signature ended the run.
  for (const char* name : {"app.jar", "notes.txt"}) {
    SCOPED_TRACE(name);
    auto file = box.artifact(name, std::string("content of ") + name);
    box.signDetached(file, box.vendor);
    auto proved = Analyzer::NewAnalyzer()->Analyze(Ctx::Background(), file);
    ASSERT_TRUE(proved) << proved.error().message();
    Result want;
    want.VerificationCoverage = 100;
    want.Details = "Fully verified by Orvane (signature verified)";
    want.PrimaryMethod = "signature verification";
    want.VerificationMethods = {{"signature", "local", file, "Signature verified successfully"}};
    // Comparing the whole Result also catches anything a further analysis would have added, such
    // as extra method records.
    EXPECT_EQ(*proved, want);
  }
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// The missing signature is not the error the caller sees; Analyze moves on to the file type, and
// .txt is rejected there.
TEST(SignatureStep, AnalyzeGoesOnToTheKindWhenNotProved) {
  testing::SigningSandbox box;
  auto file = box.artifact("notes.txt", "not an image");
  auto result = Analyzer::NewAnalyzer()->Analyze(Ctx::Background(), file);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("unsupported file type '.txt'"));
}

// Builds an unverified result. An empty error skips WithError, which gives the case of a failure
// that states no reason.
verify::Result failedWith(const std::string& error, std::map<std::string, verify::DetailValue> details = {}) {
  auto r = verify::NewResult("cosign");
  if (!error.empty()) r.WithError(tessary::Error::New(error));
  r.Details = std::move(details);
  return r;
}

// Checks both outputs of the handler, the text and the location, because remote evidence has to
// change the location as well.
TEST(HandleVerificationFailure, ChoosesTheTextFromResultAndMetadata) {
  struct Case {
    const char* name;
    // An empty optional is passed on as a null pointer and must read the same as a result without
    // an error.
    std::optional<verify::Result> result;
    ArtifactMetadata metadata;
    std::string details;
    std::string location;
  };
  ArtifactMetadata none;
  // The third and fourth values say that signatures were found and where. The next entry leaves
  // the source empty, so that the result's details have to supply it.
  ArtifactMetadata foundRemote{"", "", true, "remote"};
  ArtifactMetadata foundNoSource{"", "", true, ""};
  // Remote evidence may come from the details, from the metadata, or half from each. In the last
  // row a string stands where a bool belongs and a bool where a string belongs; both read as
  // absent, so the plain error "boom" is used.
  const Case cases[] = {
      {"absent result", std::nullopt, none, "Signature verification failed: unknown reason", "local"},
      {"no error", failedWith(""), none, "Signature verification failed: unknown reason", "local"},
      {"not found, remote error", failedWith("no signature files found", {{"remote_error", std::string("HTTP 404")}}),
       none, "Signature file(s) not found, remote verification: HTTP 404", "remote"},
      {"found remotely",
       failedWith("x", {{"found_signature_files", true},
                        {"signature_source", std::string("remote")},
                        {"verification_error", std::string("certificate parsing issue")}}),
       none, "Signature files found remotely but verification failed: certificate parsing issue", "remote"},
      {"found remotely per metadata",
       failedWith("x", {{"verification_error", std::string("bundle hash does not match artifact")}}), foundRemote,
       "Signature files found remotely but verification failed: bundle hash does not match artifact", "remote"},
      {"found locally", failedWith("x", {{"found_signature_files", true}}), none,
       "Signature verification failed: signature exists but validation failed", "local"},
      {"metadata source kept when result names none", failedWith("x", {{"signature_source", std::string("remote")}}),
       foundNoSource, "Signature files found remotely but verification failed", "remote"},
      {"wrongly typed details read as empty",
       failedWith("boom", {{"found_signature_files", std::string("true")}, {"remote_error", true}}), none,
       "Signature verification error: boom", "local"},
  };
  for (const auto& c : cases) {
    // Starts as "local" in each pass, so an expected "remote" can only come from the handler.
    VerificationMethod m{"signature", "local", "p", ""};
    handleVerificationFailure(c.result ? &*c.result : nullptr, m, c.metadata);
    EXPECT_EQ(m.Details, c.details) << c.name;
    EXPECT_EQ(m.Location, c.location) << c.name;
  }
}

// The columns are the error, the remote error and the expected text. Known phrases are found
// inside longer messages, as in "x: no signature files found". The last row says "file(s)", which
// is not the known phrase, so the error is quoted as it stands.
TEST(FormatVerificationError, TableA) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"no signature files found", "", "Signature file(s) not found"},
      {"x: no signature files found", "404", "Signature file(s) not found, remote verification: 404"},
      {"failed to get remote signature files: x", "", "Failed to download signature files from remote repository"},
      {"failed to fetch remote signature files", "", "Failed to download signature files from remote repository"},
      {"cosign verification failed: exit status 1: e", "",
       "Signature verification failed: signature exists but validation failed"},
      {"exit status 2", "", "Signature verification failed with error during execution"},
      {"error matching bundle to payload", "", "Signature verification failed: bundle hash does not match artifact"},
      {"", "", "Signature verification failed with unknown error"},
      {"no signature file(s) found for a.jar", "",
       "Signature verification error: no signature file(s) found for a.jar"},
  };
  for (const auto& [failure, remote, text] : cases)
    EXPECT_EQ(formatVerificationError(failure, remote), text) << failure;
}

// The first three rows are known phrases, and the second one drops the colon. An unknown text such
// as "odd" is appended after a colon, and an empty one adds nothing.
TEST(FormatVerificationError, TableB) {
  const std::pair<const char*, const char*> cases[] = {
      {"bundle hash does not match artifact",
       "Signature files found remotely but verification failed: bundle hash does not match artifact"},
      {"verification process failed during execution",
       "Signature files found remotely but verification failed during execution"},
      {"certificate parsing issue",
       "Signature files found remotely but verification failed: certificate parsing issue"},
      {"", "Signature files found remotely but verification failed"},
      {"odd", "Signature files found remotely but verification failed: odd"},
      {"Certificate parsing issue",
       "Signature files found remotely but verification failed: Certificate parsing issue"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(formatRemoteVerificationError(error), text);
}

// A null result gives empty details. Each value is also checked for its type, so the bool under
// "remote_error" reads as an empty string.
TEST(ExtractVerificationDetails, MissingOrMistypedReadsEmpty) {
  EXPECT_FALSE(extractVerificationDetails(nullptr).foundSignatureFiles);
  auto r = failedWith("e", {{"found_signature_files", true},
                            {"signature_source", std::string("remote")},
                            {"verification_error", std::string("v")},
                            {"remote_error", false}});
  auto d = extractVerificationDetails(&r);
  EXPECT_TRUE(d.foundSignatureFiles);
  EXPECT_EQ(d.signatureSource, "remote");
  EXPECT_EQ(d.verificationError, "v");
  EXPECT_EQ(d.remoteError, "");
}

// A success from the kind's analysis removes the failures of both sides; without one, all failures
// are kept so the user can see what was tried.
TEST(MergeVerificationMethods, KeepsTheBetterEvidence) {
  auto analyzer = Analyzer::NewAnalyzer();
  VerificationMethod sigFailed{"signature", "local", "a.jar",
                               "Signature verification error: no signature file(s) found for a.jar"};
  VerificationMethod checksumOk{"checksum", "remote", "a.jar", "Checksum matched with Orvane repository"};
  VerificationMethod checksumFailed{"checksum", "remote", "a.jar", "Checksum verification failed"};
  VerificationMethod capitalFailed{"sbom", "local", "a.jar", "Failed SBOM lookup"};  // "Failed" does not count

  // Stands for a signature step that ran and failed, with its one record as the signature side of
  // the merge.
  Result s = freshResult();
  s.VerificationMethods = {sigFailed};
  struct Case {
    const char* name;
    Result signature;
    std::vector<VerificationMethod> kind;
    std::vector<VerificationMethod> want;
  };
  // In the second row the signature failure and the failed checksum both go, leaving checksumOk.
  // In the third nothing succeeded, so both records stay, the signature's first.
  const Case cases[] = {
      {"signature step found nothing", freshResult(), {checksumFailed}, {checksumFailed}},
      {"kind has a success", s, {checksumFailed, checksumOk}, {checksumOk}},
      {"kind only failed", s, {checksumFailed}, {sigFailed, checksumFailed}},
      {"kind has no methods", s, {}, {sigFailed}},
      {"capitalised Failed is a success", s, {capitalFailed}, {capitalFailed}},
  };
  for (const auto& c : cases) {
    Result k;
    // These values differ from those of the signature result, so the checks below show that the
    // merge takes them from the kind. They hold even in the rows where every record is a failure.
    k.VerificationCoverage = 100;
    k.Details = "kind details";
    k.PrimaryMethod = "checksum";
    k.VerificationMethods = c.kind;
    Result merged = analyzer->mergeVerificationMethods(c.signature, k);
    EXPECT_EQ(merged.VerificationMethods, c.want) << c.name;
    EXPECT_EQ(merged.VerificationCoverage, 100) << c.name;
    EXPECT_EQ(merged.Details, "kind details") << c.name;
  }
}

}  // namespace
}  // namespace tessary::analyzer
