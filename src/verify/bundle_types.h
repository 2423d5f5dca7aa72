#pragma once
// The JSON bundle files the vendor publishes beside artifacts: telling their
// kinds apart and turning a cosign version-1 bundle into the separate
// signature and certificate files that `cosign` accepts.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary::verify {

enum class BundleFormat {
  Unknown = 0,         // a JSON object of no recognised kind
  CosignV1 = 1,        // {"base64Signature", "cert", "rekorBundle"}
  Sigstore = 2,        // message signature and verification material
  SLSAProvenance = 3,  // an in-toto statement or attestation collection: not a signature bundle
};

// "Unknown", "CosignV1", "Sigstore" or "SLSAProvenance".
std::string_view BundleFormatName(BundleFormat format);

// Kind of a bundle from its bytes. A top-level JSON null is Unknown; anything
// that is not a JSON object fails with "invalid JSON: ...".
Expected<BundleFormat> DetectBundleFormat(std::string_view data);

// Signature and certificate written out by CosignV1Bundle::DecodeToFiles.
struct DecodedBundleFiles {
  std::string signaturePath;    // <dir>/signature.sig: the raw signature bytes
  std::string certificatePath;  // <dir>/certificate.crt: the decoded certificate
};

struct CosignV1Bundle {
  std::string Base64Signature;  // "base64Signature": the signature in standard Base64
  std::string Cert;             // "cert": the certificate in standard Base64 (usually of a PEM text)
  std::string RekorBundle;  // "rekorBundle": the transparency-log entry as JSON text, kept unused; empty when absent

  // Decodes both members and writes them (mode 0600) into `dir`, which the
  // caller owns and removes; files already written are left on failure.
  Expected<DecodedBundleFiles> DecodeToFiles(const std::string& dir) const;
};

// Fails with "failed to parse cosign v1 bundle: ..." or "invalid cosign v1
// bundle: missing required fields".
Expected<CosignV1Bundle> ParseCosignV1Bundle(std::string_view data);

}  // namespace tessary::verify
