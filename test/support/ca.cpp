/*
 * Makes real keys, certificates, signatures and bundle documents for tests by running the openssl
 * program. The constructor creates the CA that issue later signs leaves with, and the resulting
 * identities feed sign, signBytes and the JSON builders. Keys and certificates travel between
 * steps as files in one directory, while signatures and DER come back as bytes in strings. A
 * failed openssl run is recorded as a test failure and yields an empty string, so later steps
 * still run and may report further failures.
 */
#include "support/ca.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "config/endpoints.h"
#include "platform/context.h"
#include "platform/process.h"
#include "support/testenv.h"

namespace tessary::testing {
namespace {

// Runs openssl; a failure fails the current test and returns "".
std::string openssl(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  // Standard input is set only when there is text for it; most commands here read files named in
  // their arguments.
  if (!input.empty()) opts.stdinText = input;
  auto run = RunProcess(Ctx::Background().withTimeout(std::chrono::seconds(60)), argv, opts);
  if (!run.ok()) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    // ADD_FAILURE records the failure without leaving the function, which is why it can be used in
    // one that returns a value.
    ADD_FAILURE() << line << ": " << run.error.message() << "\n" << run.output.err;
    return {};
  }
  return run.output.out;
}

// Binary mode keeps payload bytes unchanged. The temporary stream is destroyed at the end of the
// statement, which flushes and closes the file before openssl is started on it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string hexOf(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char matters: with a signed char, bytes from 0x80 up would give a
  // negative table index.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Each pair of digits becomes one byte, so "7b7d" gives "{}". An empty string gives an empty
  // result, a lone last digit is dropped, and a pair that does not start with a hex digit makes
  // stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

TestPKI::TestPKI(std::string directory) : dir_(std::move(directory)) {
  caKey_ = dir_ + "/ca.key";
  caCert_ = dir_ + "/ca.pem";
  // The key must exist before the next command, which signs the root certificate with it.
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", caKey_});
  openssl({"req", "-x509", "-new", "-key", caKey_, "-subj", "/O=Test Sigstore/CN=test-fulcio-root", "-days", "2",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out",
           caCert_});
}

// Creates the key, a signing request, an extension file and then the certificate, in that order
// because each command reads earlier files. Reusing a name overwrites those files: an older
// identity keeps its certPem and certDer, but its paths then lead to the new key and certificate.
SigningIdentity TestPKI::issue(const std::string& name, const CertOptions& o) const {
  SigningIdentity id;
  id.keyPath = dir_ + "/" + name + ".key";
  id.certPath = dir_ + "/" + name + ".pem";
  std::string csr = dir_ + "/" + name + ".csr";
  std::string ext = dir_ + "/" + name + ".ext";
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", id.keyPath});
  openssl({"req", "-new", "-utf8", "-key", id.keyPath, "-subj", o.subject, "-out", csr});

  std::ostringstream e;
  e << "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";
  if (!o.identity.empty()) e << "subjectAltName=critical,URI:" << o.identity << "\n";
  // The two issuer extensions are encoded differently. This one holds the bare issuer bytes,
  // written as hex, while the next wraps the text in an ASN.1 UTF8String. A reader has to strip a
  // tag and length from the second only.
  if (!o.issuer.empty() && o.issuerV1) e << "1.3.6.1.4.1.57264.1.1=DER:" << hexOf(o.issuer) << "\n";
  if (!o.issuer.empty() && o.issuerV2) e << "1.3.6.1.4.1.57264.1.8=ASN1:UTF8String:" << o.issuer << "\n";
  writeText(ext, e.str());
  // The counter starts at 1 and is raised before use, so the first leaf gets serial 2. It is
  // mutable because issuing is const, and signBytes draws its file numbers from it too.
  openssl({"x509", "-req", "-in", csr, "-CA", caCert_, "-CAkey", caKey_, "-set_serial", std::to_string(++serial_),
           "-days", "1", "-extfile", ext, "-extensions", "leaf", "-out", id.certPath});
  id.certPem = ReadFile(id.certPath);
  id.certDer = openssl({"x509", "-in", id.certPath, "-outform", "DER"});
  return id;
}

SigningIdentity TestPKI::vendor(const std::string& name) const {
  CertOptions o;
  o.identity = endpoints::JavaCertificateIdentity();
  o.issuer = endpoints::OIDCIssuer();
  return issue(name, o);
}

SigningIdentity TestPKI::pythonVendor(const std::string& name) const {
  CertOptions o;
  o.identity = endpoints::PythonCertificateIdentity();
  o.issuer = endpoints::OIDCIssuer();
  return issue(name, o);
}

// The openssl command signs a file, so the bytes go to a new numbered scratch file, which is left
// in place.
std::string TestPKI::signBytes(const SigningIdentity& id, const std::string& bytes) const {
  std::string scratch = dir_ + "/payload-" + std::to_string(++serial_) + ".bin";
  writeText(scratch, bytes);
  return sign(id, scratch);
}

std::string TestPKI::sign(const SigningIdentity& id, const std::string& blobPath) const {
  // The command hashes the file itself, so callers pass the content and not a digest. The output
  // is binary and may contain zero bytes.
  return openssl({"dgst", "-sha256", "-sign", id.keyPath, blobPath});
}

std::string Base64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes form 24 bits, cut into four 6-bit indexes: "set" gives 28, 54, 21, 52 and so
  // "c2V0". Comparing i + 2 with the size avoids unsigned wrap-around on short input.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  // One or two leftover bytes are padded with zero bits and equals signs: "x" becomes "eA==" and
  // "{}" becomes "e30=". With nothing left over, neither branch runs.
  if (bytes.size() - i == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], '='};
  }
  return out;
}

std::string CosignV1BundleJson(const std::string& rawSignature, const std::string& certPem) {
  nlohmann::json doc = {
      {"base64Signature", Base64(rawSignature)},
      {"cert", Base64(certPem)},
      {"rekorBundle",
       {{"SignedEntryTimestamp", Base64("set")},
        {"Payload", {{"body", Base64("{}")}, {"integratedTime", 1700000000}, {"logIndex", 1}, {"logID", "00"}}}}},
  };
  return doc.dump();
}

std::string SigstoreBundleJson(const std::string& rawSignature, const std::string& certDer,
                               const std::string& blobContent) {
  // The digest is the Base64 of the 32 raw hash bytes, so the hex text is converted back first.
  // The extra braces around rawBytes make certificates an array holding one object.
  nlohmann::json doc = {
      {"mediaType", "application/vnd.dev.sigstore.bundle+json;version=0.1"},
      {"verificationMaterial", {{"x509CertificateChain", {{"certificates", {{{"rawBytes", Base64(certDer)}}}}}}}},
      {"messageSignature",
       {{"messageDigest", {{"algorithm", "SHA2_256"}, {"digest", Base64(fromHex(Sha256Hex(blobContent)))}}},
        {"signature", Base64(rawSignature)}}},
  };
  return doc.dump(2);
}

std::string InTotoStatementJson(const std::string& subjectName, const std::string& sha256Hex) {
  nlohmann::json doc = {
      {"_type", "https://in-toto.io/Statement/v1"},
      {"subject", {{{"name", subjectName}, {"digest", {{"sha256", sha256Hex}}}}}},
      {"predicateType", "https://slsa.dev/provenance/v1"},
      {"predicate", {{"buildDefinition", {{"buildType", "https://orvane.example/python-rebuild/v1"}}}}},
  };
  return doc.dump();
}

std::string DsseBundleJson(const TestPKI& pki, const SigningIdentity& id, const std::string& statement) {
  const std::string type = "application/vnd.in-toto+json";
  // Both lengths count bytes. The type has 28, so a statement of "{}" is signed as "DSSEv1 28
  // application/vnd.in-toto+json 2 {}". The signature covers this raw form, while the envelope
  // carries the statement in Base64.
  std::string pae = "DSSEv1 " + std::to_string(type.size()) + " " + type + " " + std::to_string(statement.size()) +
                    " " + statement;
  nlohmann::json doc = {
      {"mediaType", "application/vnd.dev.sigstore.bundle.v0.3+json"},
      {"verificationMaterial", {{"certificate", {{"rawBytes", Base64(id.certDer)}}}, {"tlogEntries", nlohmann::json::array()}}},
      {"dsseEnvelope",
       {{"payload", Base64(statement)}, {"payloadType", type}, {"signatures", {{{"sig", Base64(pki.signBytes(id, pae))}}}}}},
  };
  return doc.dump();
}

std::string Sha256Hex(const std::string& content) {
  std::string out = openssl({"dgst", "-sha256", "-r"}, content);
  // With -r the digest comes first on the line, followed by a file name; the first 64 characters
  // are the hex digest.
  return out.substr(0, 64);
}

}  // namespace tessary::testing
