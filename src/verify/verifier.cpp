#include "verify/verifier.h"

#include "verify/cosign.h"

namespace tessary::verify {

Result NewResult(const std::string& method) {
  Result r;
  r.Method = method;
  return r;
}

VerifierOption WithVerbose(bool verbose) {
  return [verbose](Verifier& v) { v.SetVerbose(verbose); };
}

std::shared_ptr<Verifier> NewVerifier(const std::vector<VerifierOption>& options) {
  std::shared_ptr<Verifier> v = NewCosignVerifier();
  for (const auto& o : options) o(*v);
  return v;
}

}  // namespace tessary::verify
