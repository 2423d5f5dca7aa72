#include "verify/file_verifier.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/strings.h"

namespace tessary::verify {

bool osFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

FileVerifier::FileVerifier(std::shared_ptr<Verifier> verifier, std::shared_ptr<const Diagnostics> diagnostics)
    : verifier_(std::move(verifier)), diagnostics_(diagnostics ? std::move(diagnostics) : QuietDiagnostics()) {}

std::shared_ptr<FileVerifier> NewFileVerifier(std::shared_ptr<Verifier> verifier,
                                              std::shared_ptr<const Diagnostics> diagnostics) {
  return std::make_shared<FileVerifier>(std::move(verifier), std::move(diagnostics));
}

Outcome FileVerifier::VerifyArtifactSignature(const Ctx& ctx, const std::string& path) const {
  const std::string vendorSig = path + kVendorSignatureSuffix;
  const std::string vendorCrt = path + kVendorCertificateSuffix;
  if (fileExists_(vendorSig) && fileExists_(vendorCrt)) {
    diagnostics_->verbosef("Found Orvane signature files: {}, {}\n", vendorSig, vendorCrt);
    return doVerifySignature(ctx, path, vendorSig, vendorCrt);
  }
  const std::string vendorBundle = path + kVendorBundleSuffix;
  if (fileExists_(vendorBundle)) {
    diagnostics_->verbosef("Found Orvane bundle file: {}\n", vendorBundle);
    return doVerifySignature(ctx, path, vendorBundle, vendorBundle);
  }
  const std::string sig = path + kSignatureSuffix;
  const std::string crt = path + kCertificateSuffix;
  if (fileExists_(sig) && fileExists_(crt)) {
    diagnostics_->verbosef("Found regular signature files: {}, {}\n", sig, crt);
    return doVerifySignature(ctx, path, sig, crt);
  }
  diagnostics_->verbosef("No signature file(s) found for {}\n", path);
  Result result = NewResult("cosign");
  result.WithError(Error::New("no signature file(s) found for " + strings::BaseName(path)));
  return {result, {}};
}

Outcome FileVerifier::doVerifySignature(const Ctx& ctx, const std::string& path, const std::string& signature,
                                        const std::string& certificate) const {
  auto [result, err] = verifier_->VerifySignature(ctx, path, signature, certificate);
  if (err) {
    // The verifier's own result is dropped: callers see its returned error
    // (for a failed cosign run, the bare process failure).
    Result failed = NewResult("cosign");
    failed.WithError(err);
    return {failed, {}};
  }
  if (result.Verified)
    diagnostics_->verbosef("Signature verification successful for {}\n", strings::BaseName(path));
  else
    diagnostics_->verbosef(
        "Signature verification failed for {}: {}\n", strings::BaseName(path), result.Error.message());
  result.WithDetail("blob_path", path)
      .WithDetail("signature_path", signature)
      .WithDetail("certificate_path", certificate);
  return {result, {}};
}

}  // namespace tessary::verify
