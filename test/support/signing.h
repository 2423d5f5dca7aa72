#pragma once
// The setting of a signature test: a TestDir, a throw-away CA that the fake
// `cosign` trusts, the vendor's signing identity, and (while the sandbox
// lives) this process' PATH starting with the double and TMPDIR pointing at
// the TestDir's tmp directory, so in-process calls find the double and tests
// can prove temporary directories are gone.

#include <string>

#include "support/ca.h"
#include "support/fake_cosign.h"
#include "support/http_server.h"  // ScopedEnv
#include "support/testenv.h"

namespace tessary::testing {

class SigningSandbox {
public:
  explicit SigningSandbox(const FakeCosignOptions& cosign = {});

  TestDir dir;
  TestPKI pki;
  SigningIdentity vendor;
  ScopedEnv env;

  // Writes a file under the TestDir and returns its path.
  std::string artifact(const std::string& name, const std::string& content) const;
  // Writes <artifact><sigSuffix> (Base64 signature, as cosign publishes it)
  // and <artifact><crtSuffix> (PEM) for `id`.
  void signDetached(const std::string& artifactPath, const SigningIdentity& id,
                    const std::string& sigSuffix = ".ovn.sig", const std::string& crtSuffix = ".ovn.crt") const;
};

}  // namespace tessary::testing
