#include "analyzer/findings.h"

#include "filetypes/filetypes.h"
#include "platform/strings.h"

namespace tessary::analyzer {
namespace {

// Texts the Java analysis and the signature step write; a nested record
// keeps its details and methods but not its categorised errors, so these
// decide there.
constexpr std::string_view kChecksumMismatchDetails = "Checksum mismatch";
// A signature that was there and was refused (cosign's own failure
// included); "Signature verification error: ..." and "not found" are no
// signature at all.
constexpr std::string_view kSignatureRejected[] = {"Signature verification failed",
                                                   "found remotely but verification failed"};

bool signatureRejected(const std::vector<VerificationMethod>& methods) {
  for (const auto& m : methods) {
    if (m.Type != vocab::kMethodSignature) continue;
    for (auto text : kSignatureRejected)
      if (strings::Contains(m.Details, text)) return true;
  }
  return false;
}

bool hasError(const std::vector<VerificationError>& errors, std::initializer_list<std::string_view> types) {
  for (const auto& e : errors)
    for (auto t : types)
      if (e.Type == t) return true;
  return false;
}

Finding classify(std::string_view name, double coverage, const std::string& coordinates, const std::string& details,
                 bool hasNested, const std::vector<VerificationMethod>& methods,
                 const std::vector<VerificationError>& errors) {
  if (IsVerified(coverage) || !IsJudgedArtifact(name, coordinates, hasNested)) return Finding::None;
  if (strings::HasPrefix(details, kChecksumMismatchDetails) || hasError(errors, {"checksum_mismatch"}))
    return Finding::ChecksumMismatch;
  if (signatureRejected(methods) || hasError(errors, {"certificate"})) return Finding::SignatureFailed;
  if (hasError(errors, {"network", "timeout", "authentication", "proxy_download"})) return Finding::VendorUnreachable;
  return Finding::NotVerified;
}

}  // namespace

bool IsJudgedArtifact(std::string_view name, const std::string& coordinates, bool hasNested) {
  return !coordinates.empty() || !hasNested || filetypes::IsJavaArtifact(name) || filetypes::IsPythonArtifact(name);
}

Finding FindingOf(std::string_view name, const Result& r) {
  // A directory that held nothing to judge is no artifact either.
  if (r.Details == vocab::kNoArtifactsInDirectory || r.Image) return Finding::None;
  return classify(name, r.VerificationCoverage, r.Coordinates, r.Details, !r.NestedResults.empty(),
                  r.VerificationMethods, r.VerificationErrors);
}

Finding FindingOf(const NestedResult& n) {
  return classify(n.Location.empty() ? n.Path : n.Location, n.VerificationCoverage, n.Coordinates, n.Details,
                  !n.NestedResults.empty(), n.VerificationMethods, n.VerificationErrors);
}

}  // namespace tessary::analyzer
