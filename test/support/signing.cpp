/*
 * Prepares signature tests: it issues a vendor identity from a CA kept under the TestDir, installs
 * a fake cosign that trusts that CA, and writes artifacts with their detached signature files.
 */
#include "support/signing.h"

#include <cstdlib>
#include <fstream>

namespace tessary::testing {
namespace {

std::string makePkiDir(const TestDir& dir) {
  std::string p = dir.path() + "/pki";
  // Writing an empty placeholder makes write() create pki/ as its parent directory.
  dir.write("pki/.keep", "");
  return p;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

// pki needs a finished dir and vendor a finished pki, so this relies on the members' declaration
// order.
SigningSandbox::SigningSandbox(const FakeCosignOptions& cosign) : pki(makePkiDir(dir)), vendor(pki.vendor()) {
  FakeCosignOptions opts = cosign;
  // A root given by the caller wins; only an empty one is replaced by this sandbox's CA.
  if (opts.trustedRoot.empty()) opts.trustedRoot = pki.caCertPath();
  WriteFakeCosign(dir, opts);
  const char* path = ::getenv("PATH");
  env.set("PATH", dir.bin() + ":" + (path ? path : "/usr/bin:/bin"));
  env.set("TMPDIR", dir.tmp());
}

std::string SigningSandbox::artifact(const std::string& name, const std::string& content) const {
  return dir.write(name, content);
}

void SigningSandbox::signDetached(const std::string& artifactPath, const SigningIdentity& id,
                                  const std::string& sigSuffix, const std::string& crtSuffix) const {
  writeFile(artifactPath + sigSuffix, Base64(pki.sign(id, artifactPath)));
  writeFile(artifactPath + crtSuffix, id.certPem);
}

}  // namespace tessary::testing
