/*
 * Puts the verdict cache in front of another verifier. Both verify calls go through cached(),
 * which hashes the input files, looks up a key made from the digests and the expected identity,
 * and runs the wrapped verifier only when no answer is found. An outcome is written back only if
 * it is verified and carries no error.
 */
#include "analyzer/cached_verifier.h"

#include <fstream>

#include "analyzer/verdict_cache.h"
#include "config/endpoints.h"
#include "platform/terminal.h"
#include "verify/checksum_comparator.h"

namespace tessary::analyzer {
namespace {

class CachedVerifier final : public verify::Verifier {
public:
  CachedVerifier(std::shared_ptr<verify::Verifier> inner, std::shared_ptr<VerdictCache> cache,
                 std::shared_ptr<const Diagnostics> diagnostics)
      : inner_(std::move(inner)), cache_(std::move(cache)), diagnostics_(std::move(diagnostics)) {}

  verify::Outcome VerifySignature(const Ctx& ctx, const std::string& blob, const std::string& signature,
                                  const std::string& certificate) override {
    // This call carries no identity, so the key names the default ones. They must be those the
    // inner verifier checks against, or an answer would be filed under an identity it was not
    // checked for.
    return cached(blob, signature, certificate, endpoints::JavaCertificateIdentity(), endpoints::OIDCIssuer(),
                  [&] { return inner_->VerifySignature(ctx, blob, signature, certificate); });
  }

  verify::Outcome VerifySignatureWithIdentity(const Ctx& ctx, const std::string& blob, const std::string& signature,
                                              const std::string& certificate, const std::string& identity,
                                              const std::string& issuer) override {
    return cached(blob, signature, certificate, identity, issuer, [&] {
      return inner_->VerifySignatureWithIdentity(ctx, blob, signature, certificate, identity, issuer);
    });
  }

  void SetDiagnostics(std::shared_ptr<const Diagnostics> d) override { inner_->SetDiagnostics(std::move(d)); }

private:
  // `run` holds the inner call with its context and is invoked at most once; a hit returns without
  // it.
  template <class Run>
  verify::Outcome cached(const std::string& blob, const std::string& signature, const std::string& certificate,
                         const std::string& identity, const std::string& issuer, Run run) {
    // Files that cannot be read are cosign's to report.
    auto blobDigest = FileSHA256(blob);
    auto signatureDigest = FileSHA256(signature);
    // Equal paths mean that one bundle file holds both parts, so it is hashed once and its digest
    // is used twice.
    auto certificateDigest = certificate == signature ? signatureDigest : FileSHA256(certificate);
    if (!blobDigest || !signatureDigest || !certificateDigest) return run();
    const bool bundle = certificate == signature;
    // Paths stay out of the key, so a renamed or moved blob still hits. The form is part of it: a
    // bundle does not share an answer with separate signature and certificate files of identical
    // bytes.
    std::string key = VerdictCache::Key({"cosign verify-blob", bundle ? "bundle" : "signature and certificate",
                                         *blobDigest, *signatureDigest, *certificateDigest, identity, issuer});
    if (auto hit = cache_->cosign(key, blob)) {
      diagnostics_->verbose(terminal::SanitizeLines(CacheLine(CosignSubject(blob), "verified", *hit)));
      return {std::move(hit->answer), {}};
    }
    auto outcome = run();
    // The second member is the error. Whatever is not stored here is still returned unchanged, and
    // the next call runs the verifier again.
    if (!outcome.second && outcome.first.Verified) cache_->storeCosign(key, outcome.first);
    return outcome;
  }

  std::shared_ptr<verify::Verifier> inner_;
  std::shared_ptr<VerdictCache> cache_;
  std::shared_ptr<const Diagnostics> diagnostics_;
};

}  // namespace

Expected<std::string> FileSHA256(const std::string& path) {
  // Binary mode keeps platforms that translate line ends from changing the bytes that are hashed.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New("open " + path + ": cannot open file"));
  return verify::NewChecksumComparator().CalculateChecksum(&in);
}

std::shared_ptr<verify::Verifier> NewCachedVerifier(std::shared_ptr<verify::Verifier> inner,
                                                    std::shared_ptr<VerdictCache> cache,
                                                    std::shared_ptr<const Diagnostics> diagnostics) {
  return std::make_shared<CachedVerifier>(std::move(inner), std::move(cache), std::move(diagnostics));
}

}  // namespace tessary::analyzer
