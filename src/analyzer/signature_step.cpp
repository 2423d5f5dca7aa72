/*
 * Turns the file verifier's answer for one path into a VerificationMethod entry and combines that
 * entry with the result of the content analysis. A success also sets full coverage and the primary
 * method. A failure is worded from the verifier's result and from the analyzer's metadata, where
 * an earlier remote lookup may have noted that signatures were found. In the merge, evidence that
 * succeeded in the analysis pushes out the signature entry, which otherwise stays in front of the
 * analysis entries.
 */
#include "analyzer/signature_step.h"

#include <variant>

#include "analyzer/analyzer.h"
#include "platform/strings.h"
#include "verify/file_verifier.h"
#include "verify/verifier.h"

namespace tessary::analyzer {
namespace {

// A missing key and a value of another type both give T{}: false for a flag, an empty string for
// text.
template <class T>
T detailAs(const verify::Result& result, const char* key) {
  auto it = result.Details.find(key);
  if (it == result.Details.end()) return T{};
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return T{};
}

}  // namespace

VerificationDetails extractVerificationDetails(const verify::Result* result) {
  VerificationDetails d;
  if (!result) return d;
  d.foundSignatureFiles = detailAs<bool>(*result, "found_signature_files");
  d.signatureSource = detailAs<std::string>(*result, "signature_source");
  d.verificationError = detailAs<std::string>(*result, "verification_error");
  d.remoteError = detailAs<std::string>(*result, "remote_error");
  return d;
}

// The first match wins, so the order matters: "verification failed: exit status 1" reports a
// failed validation, not an execution error. remoteError is used just in the not-found case.
std::string formatVerificationError(const std::string& failure, const std::string& remoteError) {
  if (strings::Contains(failure, "no signature files found")) {
    if (remoteError.empty()) return "Signature file(s) not found";
    return "Signature file(s) not found, remote verification: " + remoteError;
  }
  if (strings::Contains(failure, "failed to get remote signature files") ||
      strings::Contains(failure, "failed to fetch remote signature files"))
    return "Failed to download signature files from remote repository";
  if (strings::Contains(failure, "verification failed"))
    return "Signature verification failed: signature exists but validation failed";
  if (strings::Contains(failure, "exit status")) return "Signature verification failed with error during execution";
  if (strings::Contains(failure, "matching bundle to payload"))
    return "Signature verification failed: bundle hash does not match artifact";
  if (failure.empty()) return "Signature verification failed with unknown error";
  return "Signature verification error: " + failure;
}

// The phrases tested here are ones classifyVerificationError stores under verification_error, and
// they must match exactly. Its other answers, such as the one about invalid JSON, are appended to
// the general text.
std::string formatRemoteVerificationError(const std::string& verificationError) {
  if (verificationError == "bundle hash does not match artifact")
    return "Signature files found remotely but verification failed: bundle hash does not match artifact";
  if (verificationError == "verification process failed during execution")
    return "Signature files found remotely but verification failed during execution";
  if (verificationError == "certificate parsing issue")
    return "Signature files found remotely but verification failed: certificate parsing issue";
  if (verificationError.empty()) return "Signature files found remotely but verification failed";
  return "Signature files found remotely but verification failed: " + verificationError;
}

void handleVerificationFailure(const verify::Result* result, VerificationMethod& method,
                               const ArtifactMetadata& metadata) {
  if (!result || !result->Error) {
    method.Details = "Signature verification failed: unknown reason";
    return;
  }
  VerificationDetails d = extractVerificationDetails(result);
  // A remote lookup earlier in this analysis may know more than the result.
  if (metadata.FoundSignatures) {
    d.foundSignatureFiles = true;
    // An empty source in the metadata must not wipe out one the result already gave.
    if (!metadata.SignatureSource.empty()) d.signatureSource = metadata.SignatureSource;
  }
  if (!d.foundSignatureFiles) {
    method.Details = formatVerificationError(result->Error.message(), d.remoteError);
    // A remote error shows that the remote side was tried as well, so the entry points there
    // although no file was found.
    if (!d.remoteError.empty()) method.Location = vocab::kRemote;
    return;
  }
  if (d.signatureSource == vocab::kRemote) {
    method.Location = vocab::kRemote;
    method.Details = formatRemoteVerificationError(d.verificationError);
    return;
  }
  // Reached when files were found but their source is local or unknown; Location stays as the
  // caller set it.
  method.Details = "Signature verification failed: signature exists but validation failed";
}

// Goes by wording, so a new failure text must contain "error" or "failed" for the merge to treat
// it as a failure.
bool isFailedMethod(const VerificationMethod& method) {
  return strings::Contains(method.Details, "error") || strings::Contains(method.Details, "failed");
}

void Analyzer::performSignatureVerification(const Ctx& ctx, const std::string& path, Result& result) {
  if (!fileVerifier_) return;
  verbosePrintf("Checking for signatures: {}\n", path);
  verbosePrintf("File verifier available: {}\n", true);
  progressUpdate("Verifying signatures");

  // The file verifier always answers with a result; its error carries
  // nothing the result does not (and a missing result means no evidence).
  auto [verification, ignored] = fileVerifier_->VerifyArtifactSignature(ctx, path);
  (void)ignored;

  VerificationMethod method{vocab::kMethodSignature, vocab::kLocal, path, ""};
  // Taken after the verifier call, so that anything written to the metadata during that call is
  // seen.
  ArtifactMetadata metadata = metadataSnapshot();
  if (metadata.SignatureSource == vocab::kRemote) method.Location = vocab::kRemote;

  if (verification.Verified) {
    method.Details = "Signature verified successfully";
    result.VerificationCoverage = 100;
    result.Details = "Fully verified by Orvane (signature verified)";
    result.PrimaryMethod = vocab::kPrimarySignature;
  } else {
    handleVerificationFailure(&verification, method, metadata);
  }
  result.VerificationMethods.push_back(std::move(method));
}

// Takes nothing but the methods from signatureResult; coverage and details stay those of the
// analysis. With a failed signature entry and a checksum entry that succeeded, the checksum entry
// alone remains; if the checksum failed too, both are kept.
Result Analyzer::mergeVerificationMethods(const Result& signatureResult, Result analysisResult) const {
  // Taken by value and moved: the analysis result holds the whole nested
  // tree, and copying it at every nesting level made deep inputs quadratic.
  if (signatureResult.VerificationMethods.empty()) return analysisResult;
  std::vector<VerificationMethod> succeeded;
  for (const auto& m : analysisResult.VerificationMethods)
    if (!isFailedMethod(m)) succeeded.push_back(m);
  if (!succeeded.empty()) {
    analysisResult.VerificationMethods = std::move(succeeded);
    return analysisResult;
  }
  // Copied because signatureResult is const. If the analysis has no methods at all, the signature
  // entries stand alone.
  std::vector<VerificationMethod> methods = signatureResult.VerificationMethods;
  methods.insert(methods.end(), std::make_move_iterator(analysisResult.VerificationMethods.begin()),
                 std::make_move_iterator(analysisResult.VerificationMethods.end()));
  analysisResult.VerificationMethods = std::move(methods);
  return analysisResult;
}

}  // namespace tessary::analyzer
