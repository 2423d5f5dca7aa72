#pragma once
// Finding the vendor's signature files beside an artifact and handing the
// first complete set to the Verifier.

#include <functional>
#include <memory>
#include <string>

#include "verify/verifier.h"

namespace tessary::verify {

// Signature-file suffixes, appended to the artifact's whole name
// (app.jar -> app.jar.ovn.sig).
inline constexpr const char* kVendorSignatureSuffix = ".ovn.sig";
inline constexpr const char* kVendorCertificateSuffix = ".ovn.crt";
inline constexpr const char* kVendorBundleSuffix = ".ovn.bundle";
inline constexpr const char* kSignatureSuffix = ".sig";
inline constexpr const char* kCertificateSuffix = ".crt";

// True when the path's metadata can be read (any failure counts as absent).
bool osFileExists(const std::string& path);

// Holds no mutable state: safe to share between threads once built.
class FileVerifier {
public:
  using ExistenceTest = std::function<bool(const std::string&)>;

  FileVerifier(std::shared_ptr<Verifier> verifier, std::shared_ptr<const Diagnostics> diagnostics);

  // Tries, in order: <path>.ovn.sig with <path>.ovn.crt, <path>.ovn.bundle,
  // <path>.sig with <path>.crt. The result is always present and the error
  // always empty: a missing set reads "no signature file(s) found for <name>",
  // a verifier failure becomes the result's Error (with empty Details).
  Outcome VerifyArtifactSignature(const Ctx& ctx, const std::string& path) const;

  const std::shared_ptr<Verifier>& verifier() const { return verifier_; }
  // Replaces the existence test (before the verifier is shared).
  void setFileExists(ExistenceTest test) { fileExists_ = std::move(test); }

private:
  Outcome doVerifySignature(const Ctx& ctx, const std::string& path, const std::string& signature,
                            const std::string& certificate) const;

  std::shared_ptr<Verifier> verifier_;
  std::shared_ptr<const Diagnostics> diagnostics_;
  ExistenceTest fileExists_ = osFileExists;
};

}  // namespace tessary::verify
