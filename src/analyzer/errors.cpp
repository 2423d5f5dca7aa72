/*
 * Gives each typed failure its text and its place in an error chain, then sorts any failure into a
 * record for the report. toError builds the text when it is called and hangs the cause, if the
 * type has one, below the payload. Categorisation later searches the chain for these payloads, the
 * first matching branch winning, and falls back to phrases in the message only when none is found.
 */
#include "analyzer/errors.h"

#include "platform/strings.h"

namespace tessary::analyzer {
namespace {

// Shared by the typed branches and the text fallback, so a failure gets the same advice whichever
// way it is recognised.
constexpr const char* kNetworkRemediation = "Check your internet connection and proxy settings";
constexpr const char* kTimeoutRemediation = "Try increasing timeout with --remote-timeout flag";
constexpr const char* kCertificateRemediation = "This may be a known issue with certain Sigstore certificates";

// Digests of 12 characters or fewer stay whole; one of 64 becomes its first 12 plus three dots.
std::string abbreviateDigest(const std::string& digest) {
  return digest.size() > 12 ? digest.substr(0, 12) + "..." : digest;
}

// Types without a Cause field use the empty default, so their payload ends the chain.
template <class T>
tessary::Error typed(const T& e, const tessary::Error& cause = {}) {
  return tessary::Error::Typed(e, e.text(), cause);
}

}  // namespace

std::string AuthenticationError::text() const { return Message; }
tessary::Error AuthenticationError::toError() const { return typed(*this); }

std::string NetworkError::text() const {
  if (!URL.empty()) return "network error accessing " + URL + ": " + Cause.message();
  return "network error: " + Cause.message();
}
tessary::Error NetworkError::toError() const { return typed(*this, Cause); }

std::string TimeoutError::text() const {
  if (!Duration.empty()) return Operation + " timed out after " + Duration;
  return Operation + " timed out";
}
tessary::Error TimeoutError::toError() const { return typed(*this); }

std::string CertificateError::text() const {
  if (Cause) return "certificate error: " + Message + ": " + Cause.message();
  return "certificate error: " + Message;
}
tessary::Error CertificateError::toError() const { return typed(*this, Cause); }

std::string ChecksumMismatchError::text() const {
  return "checksum mismatch for " + Path + ": local " + abbreviateDigest(LocalChecksum) + " != remote " +
         abbreviateDigest(RemoteChecksum) + " (" + Algorithm + ")";
}
tessary::Error ChecksumMismatchError::toError() const { return typed(*this); }

std::string ProxyArtifactDownloadError::text() const {
  return "failed to download " + Artifact + " from Orvane repository: " + Cause.message();
}
std::string ProxyArtifactDownloadError::Remediation() const {
  // 401 is tested first and so wins when the cause holds both codes; the advice for anything else
  // stays general.
  if (Cause.contains("401")) return "Authentication failed. Please ensure you have valid credentials configured";
  if (Cause.contains("404"))
    return "Artifact not found in Orvane repository. It may not have been built from source by Orvane.";
  return "Check your network connection and authentication credentials";
}
tessary::Error ProxyArtifactDownloadError::toError() const { return typed(*this, Cause); }

std::string ChecksumCalculationError::text() const {
  return "failed to calculate checksum for " + Path + ": " + Cause.message();
}
tessary::Error ChecksumCalculationError::toError() const { return typed(*this, Cause); }

// The order of the branches matters because a chain can hold several types: a
// ProxyArtifactDownloadError caused by a NetworkError is recorded as proxy_download, since the
// network branch comes later and would give only the general connection advice.
VerificationError categorizeVerificationError(const tessary::Error& err, const std::string& path) {
  auto record = [&](const char* type, std::string message, std::string remediation) {
    // Filled by position, so the order here must match the fields of VerificationError.
    return VerificationError{type, std::move(message), std::move(remediation), path};
  };
  if (auto* e = err.find<AuthenticationError>())
    return record("authentication", e->Message,
                  "Use --parent flag to specify your organization for remote verification");
  if (auto* e = err.find<ChecksumMismatchError>())
    return record(
        "checksum_mismatch", e->text(),
        "The artifact doesn't match the Orvane repository version. Try re-downloading from the original source.");
  if (auto* e = err.find<ProxyArtifactDownloadError>()) return record("proxy_download", e->text(), e->Remediation());
  if (auto* e = err.find<ChecksumCalculationError>())
    return record("checksum_calculation", e->text(), "Ensure the file exists and is readable");
  if (auto* e = err.find<NetworkError>()) return record("network", e->text(), kNetworkRemediation);
  if (auto* e = err.find<TimeoutError>()) return record("timeout", e->text(), kTimeoutRemediation);
  if (auto* e = err.find<CertificateError>()) return record("certificate", e->text(), kCertificateRemediation);

  // Phrases are tried in this order: a message with both "timeout" and "connection refused" is
  // recorded as timeout.
  const std::string& text = err.message();
  if (strings::Contains(text, "nil certificate")) return record("certificate", text, kCertificateRemediation);
  if (strings::Contains(text, "timeout") || strings::Contains(text, "context deadline exceeded"))
    return record("timeout", text, kTimeoutRemediation);
  if (strings::Contains(text, "connection refused") || strings::Contains(text, "no such host"))
    return record("network", text, kNetworkRemediation);
  // An unrecognised failure keeps its text and gets an empty remediation.
  return record("unknown", text, "");
}

}  // namespace tessary::analyzer
