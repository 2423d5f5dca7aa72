#include "verify/file_verifier.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/endpoints.h"
#include "platform/strings.h"
#include "platform/terminal.h"

namespace tessary::verify {
namespace {

// Paths here hold names taken from archives; one with a line feed or an
// escape sequence must stay on its own line and leave the terminal alone.
std::string shown(const std::string& path) { return terminal::Sanitize(path); }

bool isWheel(const std::string& path) {
  std::string name = strings::ToLower(strings::BaseName(path));
  return strings::HasSuffix(name, ".whl");
}

}  // namespace

bool osFileExists(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as absent, including a denied directory or a dangling link; a
  // directory of that name counts as present.
  return ::stat(path.c_str(), &st) == 0;
}

// A null diagnostics pointer is replaced by the quiet one, so the methods below can use
// diagnostics_ without a check.
FileVerifier::FileVerifier(std::shared_ptr<Verifier> verifier, std::shared_ptr<const Diagnostics> diagnostics)
    : verifier_(std::move(verifier)), diagnostics_(diagnostics ? std::move(diagnostics) : QuietDiagnostics()) {}

std::shared_ptr<FileVerifier> NewFileVerifier(std::shared_ptr<Verifier> verifier,
                                              std::shared_ptr<const Diagnostics> diagnostics) {
  return std::make_shared<FileVerifier>(std::move(verifier), std::move(diagnostics));
}

Outcome FileVerifier::VerifyArtifactSignature(const Ctx& ctx, const std::string& path) const {
  const std::string vendorSig = path + kVendorSignatureSuffix;
  const std::string vendorCrt = path + kVendorCertificateSuffix;
  // A pair counts only when both halves exist. A vendor signature without its certificate is
  // passed over, and the search goes on to the bundle and then the regular pair.
  if (fileExists_(vendorSig) && fileExists_(vendorCrt)) {
    diagnostics_->verbosef("Found Orvane signature files: {}, {}\n", shown(vendorSig), shown(vendorCrt));
    return doVerifySignature(ctx, path, vendorSig, vendorCrt);
  }
  const std::string vendorBundle = path + kVendorBundleSuffix;
  if (fileExists_(vendorBundle)) {
    diagnostics_->verbosef("Found Orvane bundle file: {}\n", shown(vendorBundle));
    // Passing one path as both signature and certificate is how a bundle is marked for the
    // verifier.
    return doVerifySignature(ctx, path, vendorBundle, vendorBundle);
  }
  const std::string sig = path + kSignatureSuffix;
  const std::string crt = path + kCertificateSuffix;
  if (fileExists_(sig) && fileExists_(crt)) {
    diagnostics_->verbosef("Found regular signature files: {}, {}\n", shown(sig), shown(crt));
    return doVerifySignature(ctx, path, sig, crt);
  }
  diagnostics_->verbosef("No signature file(s) found for {}\n", shown(path));
  Result result = NewResult("cosign");
  // Unsigned artifacts end here without the verifier being called. The message has just the base
  // name; the log line above has the full path.
  result.WithError(Error::New("no signature file(s) found for " + strings::BaseName(path)));
  return {result, {}};
}

Outcome FileVerifier::doVerifySignature(const Ctx& ctx, const std::string& path, const std::string& signature,
                                        const std::string& certificate) const {
  // A wheel's signature or provenance bundle is the vendor's Python
  // publishing identity; everything else is signed by its Java one.
  auto [result, err] = isWheel(path) ? verifier_->VerifySignatureWithIdentity(ctx, path, signature, certificate,
                                                                               endpoints::PythonCertificateIdentity(),
                                                                               endpoints::OIDCIssuer())
                                     : verifier_->VerifySignature(ctx, path, signature, certificate);
  if (err) {
    // The verifier's own result is dropped: callers see its returned error
    // (for a failed cosign run, the bare process failure).
    Result failed = NewResult("cosign");
    failed.WithError(err);
    return {failed, {}};
  }
  if (result.Verified)
    diagnostics_->verbosef("Signature verification successful for {}\n", shown(strings::BaseName(path)));
  else
    diagnostics_->verbosef(
        "Signature verification failed for {}: {}\n", shown(strings::BaseName(path)), result.Error.message());
  result.WithDetail("blob_path", path)
      .WithDetail("signature_path", signature)
      .WithDetail("certificate_path", certificate);
  return {result, {}};
}

}  // namespace tessary::verify
