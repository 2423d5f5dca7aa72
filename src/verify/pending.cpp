// Placeholder verifier until signature verification through cosign lands:
// every verification fails with a clear error.
#include "verify/verifier.h"

namespace tessary::verify {

class FileVerifier {};

namespace {

// Both entry points end in the same failure, because the shorter call forwards to the longer one,
// and the caller gets a filled Result together with a non-empty error.
class PendingVerifier final : public Verifier {
public:
  Outcome VerifySignature(const Ctx& ctx, const std::string& blob, const std::string& signature,
                          const std::string& certificate) override {
    // The empty identity and issuer have no effect here: the callee leaves its parameters unnamed
    // and reads none of them.
    return VerifySignatureWithIdentity(ctx, blob, signature, certificate, {}, {});
  }
  Outcome VerifySignatureWithIdentity(const Ctx&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&) override {
    auto err = tessary::Error::New("signature verification is not supported yet");
    auto r = NewResult("cosign");
    // The same error goes into the record and into the pair, so a caller that looks at just one of
    // them still sees the failure. Verified keeps its default of false.
    r.WithError(err);
    return {r, err};
  }
};

}  // namespace

Result NewResult(const std::string& method) {
  Result r;
  r.Method = method;
  return r;
}

VerifierOption WithVerbose(bool verbose) {
  return [verbose](Verifier& v) { v.SetVerbose(verbose); };
}

std::shared_ptr<Verifier> NewVerifier(const std::vector<VerifierOption>& options) {
  auto v = std::make_shared<PendingVerifier>();
  for (const auto& o : options) o(*v);
  return v;
}

std::shared_ptr<FileVerifier> NewFileVerifier(std::shared_ptr<Verifier>, bool) {
  return std::make_shared<FileVerifier>();
}

}  // namespace tessary::verify
