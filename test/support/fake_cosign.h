#pragma once
// A faithful stand-in for `cosign verify-blob`, written into a test's bin
// directory (python3 with the standard library, plus the openssl program).
// It accepts exactly the two argument shapes tessary uses:
//   verify-blob BLOB --signature SIG --certificate CRT --certificate-identity ID --certificate-oidc-issuer ISS
//   verify-blob BLOB --bundle BUNDLE --certificate-identity ID --certificate-oidc-issuer ISS
// and exits 0 only when the signature over BLOB really verifies against the
// certificate's public key, the certificate chains to `trustedRoot` (when
// set), its URI subject-alternative name equals ID and its OIDC issuer
// extension (1.3.6.1.4.1.57264.1.8, else .1.1) equals ISS. Bundles may be
// cosign version-1 bundles or Sigstore JSON bundles; a Sigstore bundle may
// hold a DSSE envelope instead of a message signature (the vendor's
// provenance), accepted when the signature verifies over the envelope's
// pre-authentication encoding and the in-toto statement names the blob's
// SHA-256 digest among its subjects. Otherwise it exits 1 with
// "Error: ..." on standard error, as cosign does. Its scratch files live in
// <dir>/cosign-work, never in the test's TMPDIR.

#include <map>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace tessary::testing {

struct FakeCosignOptions {
  std::string trustedRoot;  // CA certificate (PEM) standing in for the Fulcio root
  double sleepSeconds = 0;  // delay before answering
};

// Writes <dir>/bin/cosign and returns its path.
std::string WriteFakeCosign(const TestDir& dir, const FakeCosignOptions& opts = {});

// One run of the double: its arguments, and the permission bits of every
// argument that named an existing file while it ran.
struct FakeCosignCall {
  std::vector<std::string> args;
  std::map<std::string, int> fileModes;
};
std::vector<FakeCosignCall> FakeCosignCalls(const TestDir& dir);

}  // namespace tessary::testing
