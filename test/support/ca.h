#pragma once
// A throw-away signing PKI made with the openssl program at test time: a
// root CA standing in for Sigstore's Fulcio, leaf certificates that carry an
// identity as a URI subject-alternative name and the OIDC issuer in Sigstore's
// extensions (1.3.6.1.4.1.57264.1.1 raw, .1.8 as UTF8String), signatures over
// files, and the published forms of signature material.

#include <string>

namespace tessary::testing {

struct CertOptions {
  std::string identity;  // URI subject-alternative name; empty: none
  std::string issuer;    // OIDC issuer extensions; empty: none
  std::string subject = "/O=Orvane/CN=Orvane Release Signing";
  bool issuerV1 = true;  // write 1.3.6.1.4.1.57264.1.1
  bool issuerV2 = true;  // write 1.3.6.1.4.1.57264.1.8
};

// A leaf key and its certificate.
struct SigningIdentity {
  std::string keyPath;
  std::string certPath;  // PEM
  std::string certPem;
  std::string certDer;
};

class TestPKI {
public:
  // Makes the CA (EC P-256) in `directory`, which must exist.
  explicit TestPKI(std::string directory);

  const std::string& caCertPath() const { return caCert_; }

  // A leaf certificate signed by the CA; `name` keeps its files apart.
  SigningIdentity issue(const std::string& name, const CertOptions& options) const;
  // A leaf with the identity and issuer tessary expects on Java signatures.
  SigningIdentity vendor(const std::string& name = "vendor") const;
  // A leaf with the identity and issuer tessary expects on Python provenance.
  SigningIdentity pythonVendor(const std::string& name = "python-vendor") const;

  // The raw (DER) ECDSA-SHA256 signature of the file at `blobPath`.
  std::string sign(const SigningIdentity& id, const std::string& blobPath) const;
  // The same over bytes (written to a scratch file beside the CA).
  std::string signBytes(const SigningIdentity& id, const std::string& bytes) const;

private:
  std::string dir_;
  std::string caKey_;
  std::string caCert_;
  mutable int serial_ = 1;
};

// Published forms of signature material.
std::string Base64(const std::string& bytes);
// {"base64Signature", "cert" (Base64 of the PEM), "rekorBundle"}.
std::string CosignV1BundleJson(const std::string& rawSignature, const std::string& certPem);
// A Sigstore bundle (v0.1 media type) with the message digest of `blobContent`.
std::string SigstoreBundleJson(const std::string& rawSignature, const std::string& certDer,
                               const std::string& blobContent);
// An in-toto statement (SLSA provenance predicate) naming one subject by its
// SHA-256 digest (lower-case hex).
std::string InTotoStatementJson(const std::string& subjectName, const std::string& sha256Hex);
// A Sigstore bundle (v0.3) holding a DSSE envelope of `statement`, signed by
// `id` over the envelope's pre-authentication encoding.
std::string DsseBundleJson(const TestPKI& pki, const SigningIdentity& id, const std::string& statement);
// SHA-256 of `content` as lower-case hex, computed by the openssl program.
std::string Sha256Hex(const std::string& content);

}  // namespace tessary::testing
