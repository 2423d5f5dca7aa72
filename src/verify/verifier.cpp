/*
 * Builds result records and cosign verifiers. NewVerifier creates the verifier first and then runs
 * the options on it in order, so a later option overrides an earlier one.
 */
#include "verify/verifier.h"

#include "verify/cosign.h"

namespace tessary::verify {

Result NewResult(const std::string& method) {
  Result r;
  r.Method = method;
  return r;
}

VerifierOption WithDiagnostics(std::shared_ptr<const Diagnostics> diagnostics) {
  // The lambda holds its own shared reference, so one option can be stored and applied to several
  // verifiers.
  return [d = std::move(diagnostics)](Verifier& v) { v.SetDiagnostics(d); };
}

std::shared_ptr<Verifier> NewVerifier(const std::vector<VerifierOption>& options) {
  std::shared_ptr<Verifier> v = NewCosignVerifier();
  for (const auto& o : options) o(*v);
  return v;
}

}  // namespace tessary::verify
