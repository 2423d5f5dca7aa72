#pragma once
// Signature verification: the Verifier interface (run by `cosign`), its
// result record, and the finder of signature files beside an artifact.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/diagnostics.h"
#include "platform/error.h"

namespace tessary::verify {

using DetailValue = std::variant<std::string, bool>;

// Outcome of one verification; distinct from the analysis Result.
struct Result {
  bool Verified = false;
  std::string Method;
  tessary::Error Error;
  std::map<std::string, DetailValue> Details;

  Result& WithDetail(const std::string& key, DetailValue value) {
    Details[key] = std::move(value);
    return *this;
  }
  Result& WithError(tessary::Error e) {
    Error = std::move(e);
    return *this;
  }
};

Result NewResult(const std::string& method);

// The verification result is always present; the error is empty exactly when
// the signature verified.
using Outcome = std::pair<Result, tessary::Error>;

class Verifier {
public:
  virtual ~Verifier() = default;
  // Verifies with the expected Java certificate identity and OIDC issuer.
  virtual Outcome VerifySignature(const Ctx& ctx, const std::string& blob, const std::string& signature,
                                  const std::string& certificate) = 0;
  virtual Outcome VerifySignatureWithIdentity(const Ctx& ctx, const std::string& blob, const std::string& signature,
                                              const std::string& certificate, const std::string& identity,
                                              const std::string& issuer) = 0;
  // Verifiers that print diagnostics print them through `diagnostics`. Set
  // before the verifier is shared.
  virtual void SetDiagnostics(std::shared_ptr<const Diagnostics>) {}
};

using VerifierOption = std::function<void(Verifier&)>;
VerifierOption WithDiagnostics(std::shared_ptr<const Diagnostics> diagnostics);

// The cosign verifier (verify/cosign.h) with the options applied in order.
std::shared_ptr<Verifier> NewVerifier(const std::vector<VerifierOption>& options = {});

// Finds signature files beside an artifact (verify/file_verifier.h).
class FileVerifier;
std::shared_ptr<FileVerifier> NewFileVerifier(std::shared_ptr<Verifier> verifier,
                                              std::shared_ptr<const Diagnostics> diagnostics = QuietDiagnostics());

}  // namespace tessary::verify
