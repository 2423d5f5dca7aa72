/*
 * Holds a Python program as text, writes it out with a test's settings filled in, and reads back
 * the log it leaves. In the script, main logs the call, sleeps if asked, checks the argument
 * shape, and reduces detached files or a bundle to a signature, a DER certificate and perhaps an
 * envelope. Then verify checks the chain, the identity and issuer, the signature and, for
 * envelopes, the subject digest. The first failing check ends the run, so this order decides which
 * message a test sees. Log path and line format are shared by both halves and must change
 * together.
 */
#include "support/fake_cosign.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace tessary::testing {
namespace {

// The script of the double; @NAME@ placeholders are filled by WriteFakeCosign.
constexpr const char* kScript = R"PY(
#!/usr/bin/python3 -I
# Stand-in for `cosign verify-blob`, written by the tests. It accepts exactly
# the two argument shapes tessary uses and answers like cosign: exit 0 only
# when the signature over the blob verifies against the certificate's public
# key, the certificate chains to the trusted root (when one is configured),
# its URI/e-mail subject-alternative name equals --certificate-identity and
# its OIDC issuer extension equals --certificate-oidc-issuer. Each call is
# logged as one JSON line.
import base64, binascii, hashlib, json, os, re, shutil, subprocess, sys, tempfile, time

LOG = @LOG@
TRUSTED_ROOT = @ROOT@
WORK = @WORK@
SLEEP = @SLEEP@

ISSUER_V1 = "1.3.6.1.4.1.57264.1.1"
ISSUER_V2 = "1.3.6.1.4.1.57264.1.8"
SAN = "2.5.29.17"


def log_call(args):
    files = {}
    for a in args[1:]:
        if os.path.isfile(a):
            st = os.stat(a)
            files[a] = {"mode": st.st_mode & 0o777}
    line = json.dumps({"args": args, "files": files}) + "\n"
    fd = os.open(LOG, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def fail(msg):
    sys.stderr.write("Error: " + msg + "\n")
    sys.stderr.write("main.go:74: error during command execution: " + msg + "\n")
    sys.exit(1)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        fail("open %s: %s" % (path, e.strerror.lower() if e.strerror else e))


# --- a minimal DER reader: enough for extensions of a certificate ---------
def tlv(b, i):
    if i + 2 > len(b):
        raise ValueError("truncated")
    tag = b[i]
    n = b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[i:i + k], "big")
        i += k
    if i + n > len(b):
        raise ValueError("truncated")
    return tag, b[i:i + n], i + n


def children(b):
    out, i = [], 0
    while i < len(b):
        tag, val, i = tlv(b, i)
        out.append((tag, val))
    return out


def oid_text(b):
    first = b[0]
    parts = [first // 40, first % 40] if first < 80 else [2, first - 80]
    v = 0
    for c in b[1:]:
        v = (v << 7) | (c & 0x7F)
        if not c & 0x80:
            parts.append(v)
            v = 0
    return ".".join(str(p) for p in parts)


def extensions(der):
    cert = children(der)[0][1]
    tbs = children(cert)[0][1]
    exts = {}
    for tag, val in children(tbs):
        if tag == 0xA3:
            for _, ext in children(children(val)[0][1]):
                parts = children(ext)
                exts[oid_text(parts[0][1])] = parts[-1][1]
    return exts


def identities(exts):
    names = []
    if SAN in exts:
        for tag, val in children(children(exts[SAN])[0][1]):
            if tag in (0x81, 0x86):  # rfc822Name, uniformResourceIdentifier
                names.append(val.decode("utf-8", "replace"))
    return names


def oidc_issuer(exts):
    if ISSUER_V2 in exts:
        tag, val, _ = tlv(exts[ISSUER_V2], 0)
        if tag == 0x0C:
            return val.decode("utf-8", "replace")
    if ISSUER_V1 in exts:
        return exts[ISSUER_V1].decode("utf-8", "replace")
    return ""


PEM_CERT = re.compile(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", re.S)


def b64(data):
    try:
        return base64.b64decode(b"".join(data.split()), validate=True)
    except (binascii.Error, ValueError):
        return None


def certificate_der(data):
    text = data.strip()
    if not text.startswith(b"-----BEGIN"):
        decoded = b64(text)
        if decoded is None:
            return data  # raw DER
        if not decoded.lstrip().startswith(b"-----BEGIN"):
            return decoded  # Base64 of DER
        text = decoded
    m = PEM_CERT.search(text)
    if not m:
        fail("loading certificate: no PEM certificate found")
    der = b64(m.group(1))
    if der is None:
        fail("loading certificate: invalid PEM data")
    return der


def der_to_pem(der):
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n"


def openssl(args, work):
    return subprocess.run(["openssl"] + args, cwd=work, capture_output=True)


def verify(blob_path, blob, signature, cert_der, identity, issuer, work, envelope=None):
    try:
        exts = extensions(cert_der)
    except (ValueError, IndexError):
        fail("loading certificate: x509: malformed certificate")
    cert_pem = os.path.join(work, "cert.pem")
    with open(cert_pem, "w") as f:
        f.write(der_to_pem(cert_der))
    if TRUSTED_ROOT:
        r = openssl(["verify", "-CAfile", TRUSTED_ROOT, cert_pem], work)
        if r.returncode != 0:
            fail("verifying blob [%s]: invalid signing cert: x509: certificate signed by unknown authority" % blob_path)
    names = identities(exts)
    got_issuer = oidc_issuer(exts)
    if identity not in names or got_issuer != issuer:
        fail("verifying blob [%s]: none of the expected identities matched what was in the certificate, "
             "got subjects [%s] with issuer %s" % (blob_path, ", ".join(names), got_issuer))
    r = openssl(["x509", "-in", cert_pem, "-pubkey", "-noout", "-out", "pub.pem"], work)
    if r.returncode != 0:
        fail("loading certificate: x509: malformed certificate")
    sig_path = os.path.join(work, "sig.bin")
    with open(sig_path, "wb") as f:
        f.write(signature)
    signed = os.path.abspath(blob_path)
    if envelope is not None:
        # A DSSE envelope is signed over its pre-authentication encoding.
        signed = os.path.join(work, "pae.bin")
        with open(signed, "wb") as f:
            f.write(pae(envelope["payloadType"], envelope["payload"]))
    r = openssl(["dgst", "-sha256", "-verify", "pub.pem", "-signature", sig_path, signed], work)
    if r.returncode != 0:
        fail("verifying blob [%s]: invalid signature when validating ASN.1 encoded signature" % blob_path)
    if envelope is not None:
        check_statement(envelope["payload"], blob, blob_path)
    sys.stderr.write("Verified OK\n")
    sys.exit(0)


def pae(payload_type, payload):
    t = payload_type.encode()
    return b"DSSEv1 %d %s %d %s" % (len(t), t, len(payload), payload)


def check_statement(payload, blob, blob_path):
    try:
        statement = json.loads(payload)
    except ValueError as e:
        fail("unmarshaling in-toto statement: %s" % e)
    if not isinstance(statement, dict) or "in-toto.io/Statement" not in str(statement.get("_type", "")):
        fail("envelope payload is not an in-toto statement")
    want = hashlib.sha256(blob).hexdigest()
    for subject in statement.get("subject") or []:
        digest = (subject.get("digest") or {}) if isinstance(subject, dict) else {}
        if isinstance(digest, dict) and digest.get("sha256") == want:
            return
    fail("verifying blob [%s]: provided artifact digest does not match any digest in statement" % blob_path)


def from_envelope(doc, raw):
    env = doc.get("dsseEnvelope")
    if not isinstance(env, dict):
        fail("unmarshaling bundle: invalid dsseEnvelope")
    payload = b64((env.get("payload") or "").encode())
    sigs = env.get("signatures") or []
    sig = b64(((sigs[0] if sigs and isinstance(sigs[0], dict) else {}).get("sig") or "").encode())
    cert = b64(raw.encode())
    if payload is None or not sig or not cert or not isinstance(env.get("payloadType"), str):
        fail("unmarshaling bundle: invalid dsseEnvelope")
    return sig, cert, {"payloadType": env["payloadType"], "payload": payload}


def from_bundle(path, blob):
    data = read(path)
    try:
        doc = json.loads(data)
    except ValueError as e:
        fail("unmarshaling bundle: %s" % e)
    if not isinstance(doc, dict):
        fail("unmarshaling bundle: not a JSON object")
    if "base64Signature" in doc and "cert" in doc:  # cosign version-1 bundle
        sig = b64((doc.get("base64Signature") or "").encode())
        cert = b64((doc.get("cert") or "").encode())
        if not sig or not cert:
            fail("bundle does not contain cert for verification, please provide public key")
        return sig, certificate_der(cert), None
    vm = doc.get("verificationMaterial") or {}
    chain = (vm.get("x509CertificateChain") or {}).get("certificates") or []
    raw = chain[0].get("rawBytes") if chain else (vm.get("certificate") or {}).get("rawBytes")
    if "dsseEnvelope" in doc and raw:
        return from_envelope(doc, raw)
    ms = doc.get("messageSignature")
    if not raw or not isinstance(ms, dict):
        fail("bundle does not contain cert for verification, please provide public key")
    digest = b64(((ms.get("messageDigest") or {}).get("digest") or "").encode())
    if digest != hashlib.sha256(blob).digest():
        fail("error verifying bundle: matching bundle to payload: message digest does not match the blob")
    sig = b64((ms.get("signature") or "").encode())
    cert = b64(raw.encode())
    if not sig or not cert:
        fail("unmarshaling bundle: invalid base64 data")
    return sig, cert, None


def main():
    args = sys.argv[1:]
    log_call(args)
    if SLEEP:
        time.sleep(SLEEP)
    detached = (len(args) == 10 and args[0] == "verify-blob" and args[2] == "--signature" and
                args[4] == "--certificate" and args[6] == "--certificate-identity" and
                args[8] == "--certificate-oidc-issuer")
    bundled = (len(args) == 8 and args[0] == "verify-blob" and args[2] == "--bundle" and
               args[4] == "--certificate-identity" and args[6] == "--certificate-oidc-issuer")
    if not (detached or bundled):
        fail("unsupported invocation: %s" % " ".join(args))
    blob_path = args[1]
    blob = read(blob_path)
    identity, issuer = (args[7], args[9]) if detached else (args[5], args[7])
    if detached:
        sig_text = read(args[3])
        signature = b64(sig_text.strip())
        if signature is None:
            signature = sig_text  # raw signature bytes
        cert = certificate_der(read(args[5]))
        envelope = None
    else:
        signature, cert, envelope = from_bundle(args[3], blob)
    os.makedirs(WORK, exist_ok=True)
    work = tempfile.mkdtemp(dir=WORK)
    try:
        verify(blob_path, blob, signature, cert, identity, issuer, work, envelope)
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
)PY";

// A Python string literal.
std::string pyQuote(const std::string& s) {
  // The result is pasted into Python source, where a bare quote would end the literal early and a
  // backslash would start an escape. Both get a backslash in front: the path a"b becomes "a\"b"
  // with its outer quotes, and Python reads the original back. Other characters are copied
  // unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, not at its start, so a replacement that itself
  // contains the placeholder is not expanded again and the loop ends. The placeholder must not be
  // empty, since an empty one would match at each position.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Both the writer of the script and the reader of its log take the path from here, so they cannot
// drift apart. The log sits directly in the test directory, and the script creates it on its first
// call.
std::string logPath(const TestDir& dir) { return dir.path() + "/cosign.log"; }

}  // namespace

// The settings are baked into the script's text, so changing the trusted root or the delay during
// a test means calling this again. Doing so does not clear the log, and calls made before the
// rewrite are still returned by FakeCosignCalls.
std::string WriteFakeCosign(const TestDir& dir, const FakeCosignOptions& opts) {
  std::string script = kScript;
  // The system recognises a script by "#!" in its first two bytes. With the newline left in front,
  // the interpreter line would be an ordinary comment on the second line and the program could not
  // be started directly.
  script.erase(0, 1);  // the newline after the raw string's opening
  // The placeholders stand bare in the script, without quotes around them, so pyQuote has to
  // supply the quotes as well as the escaping.
  replaceAll(script, "@LOG@", pyQuote(logPath(dir)));
  // When no root is configured the literal is empty, which Python treats as false, and verify then
  // skips the chain check. Identity, issuer and signature are still checked in that case.
  replaceAll(script, "@ROOT@", pyQuote(opts.trustedRoot));
  // The script creates this directory when needed and makes a fresh subdirectory in it for each
  // verification, so parallel runs do not overwrite each other's cert.pem, pub.pem or sig.bin. It
  // removes the subdirectory in a finally block, which also runs on success and failure exits
  // because sys.exit works by raising an exception.
  replaceAll(script, "@WORK@", pyQuote(dir.path() + "/cosign-work"));
  std::ostringstream sleep;
  // Written as a bare number, not a quoted string, since time.sleep needs a number. The default
  // prints as 0, which is false in Python and skips the sleep; 0.5 prints as 0.5 and delays the
  // answer by half a second. The call is logged before the sleep, so a run that is stopped while
  // waiting still shows up.
  sleep << opts.sleepSeconds;
  replaceAll(script, "@SLEEP@", sleep.str());
  return dir.writeProgram("cosign", script);
}

// Returns the calls in the order they were logged. The script logs before it checks anything, so
// runs it rejected, even for an unsupported argument shape, are included and a test can inspect
// what was passed.
std::vector<FakeCosignCall> FakeCosignCalls(const TestDir& dir) {
  std::vector<FakeCosignCall> calls;
  std::istringstream in(ReadFile(logPath(dir)));
  for (std::string line; std::getline(in, line);) {
    // The last argument turns off exceptions, so text that is not JSON comes back as a discarded
    // value and the line is skipped. A line that does parse must have the expected members, or the
    // conversions below throw.
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    FakeCosignCall call;
    // The program name is not part of the list, so the first entry is the subcommand and the
    // second the blob path.
    call.args = doc["args"].get<std::vector<std::string>>();
    // The modes were taken while the call ran, so they can be checked even if the caller has since
    // deleted its temporary files. They arrive as plain integers: a file with mode 0600 is logged
    // as 384, which equals the octal constant in C++. Arguments that named no regular file have no
    // entry, and a path passed twice has one.
    for (auto& [path, info] : doc["files"].items()) call.fileModes[path] = info["mode"].get<int>();
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace tessary::testing
