#pragma once
// The Verifier that runs the external `cosign` program ("verify-blob") and
// lets its exit status decide. Around the run it checks the inputs, rewrites
// bundle files that `cosign` does not take as they are, and reads the
// certificate's names for the report.

#include <optional>
#include <string>
#include <vector>

#include "platform/tempfs.h"
#include "verify/verifier.h"

namespace tessary::verify {

// Fails with "cosign CLI not found in PATH; please install cosign" when
// `cosign` is not on the search path.
Status CheckCosignAvailable();

// Stateless apart from its diagnostics sink: one instance serves any number of
// concurrent calls, each running its own `cosign` process and owning its own
// temporary directory.
class CosignVerifier final : public Verifier {
public:
  CosignVerifier() = default;

  Outcome VerifySignature(const Ctx& ctx, const std::string& blob, const std::string& signature,
                          const std::string& certificate) override;
  Outcome VerifySignatureWithIdentity(const Ctx& ctx, const std::string& blob, const std::string& signature,
                                      const std::string& certificate, const std::string& identity,
                                      const std::string& issuer) override;
  // Verbose lines for each step; the default is QuietDiagnostics().
  void SetDiagnostics(std::shared_ptr<const Diagnostics> diagnostics) override {
    if (diagnostics) diagnostics_ = std::move(diagnostics);
  }
  const std::shared_ptr<const Diagnostics>& diagnostics() const { return diagnostics_; }

  // A bundle is given as the same path for signature and certificate, named
  // "*.bundle", "*provenance*" or "*bundle.json*".
  static bool isBundleFile(const std::string& signature, const std::string& certificate);

private:
  Status verifyPrerequisites(const std::string& blob, const std::string& signature, const std::string& certificate,
                            Result& result) const;
  std::vector<std::string> buildVerifyCommand(const std::string& blob, const std::string& signature,
                                              const std::string& certificate, bool isBundle,
                                              const std::string& identity, const std::string& issuer,
                                              TempDir& tempDir) const;
  std::optional<std::vector<std::string>> handleBundleFile(const std::string& blob, const std::string& bundle,
                                                           const std::string& identity, const std::string& issuer,
                                                           TempDir& tempDir) const;
  std::optional<std::vector<std::string>> handleCosignV1Bundle(const std::string& blob, const std::string& data,
                                                               const std::string& identity, const std::string& issuer,
                                                               TempDir& tempDir) const;
  std::optional<std::vector<std::string>> handleSigstoreBundle(const std::string& blob, const std::string& data,
                                                               const std::string& identity, const std::string& issuer,
                                                               TempDir& tempDir) const;
  std::optional<std::vector<std::string>> handleGenericJSONBundle(const std::string& blob, const std::string& data,
                                                                  const std::string& identity,
                                                                  const std::string& issuer, TempDir& tempDir) const;
  std::vector<std::string> createPythonProvenanceCommand(const std::string& blob, const std::string& provenance,
                                                         const std::string& identity, const std::string& issuer) const;
  std::vector<std::string> createStandardCommand(const std::string& blob, const std::string& signature,
                                                 const std::string& certificate, bool isBundle,
                                                 const std::string& identity, const std::string& issuer) const;
  Status executeVerifyCommand(const Ctx& ctx, const std::vector<std::string>& argv, Result& result) const;
  void extractCertificateInfo(const std::string& certificate, Result& result) const;
  Status makeTempDir(const std::string& pattern, TempDir& tempDir) const;
  void logVerbose(const std::string& line) const;

  std::shared_ptr<const Diagnostics> diagnostics_ = QuietDiagnostics();
};

// A CosignVerifier with quiet diagnostics.
std::shared_ptr<CosignVerifier> NewCosignVerifier();

// The command line: "cosign", "verify-blob", the blob, each option whose
// name and value are both non-empty, then the identity and the issuer.
std::vector<std::string> createCommand(const std::string& blob, const std::string& option1, const std::string& value1,
                                       const std::string& option2, const std::string& value2,
                                       const std::string& identity, const std::string& issuer);

}  // namespace tessary::verify
