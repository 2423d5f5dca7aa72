#pragma once
// Pieces of the signature step that every local file passes first: turning a
// verification result into a readable "signature" evidence record.

#include <string>

#include "analyzer/result.h"

namespace tessary::verify {
struct Result;
}

namespace tessary::analyzer {

// What a verification result's Details say about remote signature files.
// Missing keys, or values of another type, read as false / empty.
struct VerificationDetails {
  bool foundSignatureFiles = false;
  std::string signatureSource;
  std::string verificationError;
  std::string remoteError;
};
VerificationDetails extractVerificationDetails(const verify::Result* result);

// Method text for a failure when no signature files were found (or the run
// failed before using them), judged from the failure text.
std::string formatVerificationError(const std::string& failure, const std::string& remoteError);
// Method text for signature files found remotely that did not verify.
std::string formatRemoteVerificationError(const std::string& verificationError);

// Fills `method` (Details, possibly Location) for a result that did not
// verify. `metadata` is the current analysis' record, read by the caller
// under the analyzer's lock.
void handleVerificationFailure(const verify::Result* result, VerificationMethod& method,
                               const ArtifactMetadata& metadata);

// A method counts as failed when its Details contain "error" or "failed".
bool isFailedMethod(const VerificationMethod& method);

}  // namespace tessary::analyzer
