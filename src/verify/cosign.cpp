/*
 * Verifies a blob by running `cosign verify-blob` and taking the verdict from how that process
 * ends. A call checks that the inputs and the program exist, builds the command line, runs it and,
 * on success, adds the certificate's names to the Result that is filled along the way. Bundles may
 * first be rewritten into a temporary directory owned by the outermost call, because the command
 * line refers to files in it. A bundle handler that returns nullopt has not failed the
 * verification: the original file is then passed to cosign with "--bundle", and cosign still
 * decides.
 */
#include "verify/cosign.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/endpoints.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/terminal.h"
#include "verify/bundle_types.h"
#include "verify/certificate.h"
#include "platform/files.h"

namespace tessary::verify {

// Largest bundle or certificate file read into memory. Real ones are a few
// kilobytes; anything bigger is treated as unreadable.
constexpr std::size_t kMaxSignatureMaterialBytes = 16u << 20;
namespace {

// `cosign` parses its arguments as flags: a relative path that begins with
// "-" must not be taken for one.
std::string pathArgument(const std::string& path) { return strings::HasPrefix(path, "-") ? "./" + path : path; }

}  // namespace

Status CheckCosignAvailable() {
  if (LookPath("cosign").empty()) return Fail("cosign CLI not found in PATH; please install cosign");
  return {};
}

std::shared_ptr<CosignVerifier> NewCosignVerifier() { return std::make_shared<CosignVerifier>(); }

std::vector<std::string> createCommand(const std::string& blob, const std::string& option1, const std::string& value1,
                                       const std::string& option2, const std::string& value2,
                                       const std::string& identity, const std::string& issuer) {
  std::vector<std::string> argv{"cosign", "verify-blob", pathArgument(blob)};
  // An option with an empty name or value is left out as a pair, so a flag can't take the next
  // argument as its value. Callers with a single option pass "" for the second one.
  if (!option1.empty() && !value1.empty()) {
    argv.push_back(option1);
    argv.push_back(pathArgument(value1));
  }
  if (!option2.empty() && !value2.empty()) {
    argv.push_back(option2);
    argv.push_back(pathArgument(value2));
  }
  // Identity and issuer are appended even when empty, and they skip pathArgument because they are
  // not paths. For blob "-a.jar" and bundle "b.json" the line reads: cosign verify-blob ./-a.jar
  // --bundle b.json --certificate-identity <identity> --certificate-oidc-issuer <issuer>.
  argv.insert(argv.end(), {"--certificate-identity", identity, "--certificate-oidc-issuer", issuer});
  return argv;
}

// Adds the line feed itself, so callers pass lines without one. `diagnostics_` needs no null check
// here: it starts as QuietDiagnostics() and SetDiagnostics ignores null.
void CosignVerifier::logVerbose(const std::string& line) const { diagnostics_->verbose(line + "\n"); }

Outcome CosignVerifier::VerifySignature(const Ctx& ctx, const std::string& blob, const std::string& signature,
                                        const std::string& certificate) {
  // The Java identity is the default; FileVerifier calls VerifySignatureWithIdentity directly for
  // wheels, which use the Python one.
  return VerifySignatureWithIdentity(ctx, blob, signature, certificate, endpoints::JavaCertificateIdentity(),
                                     endpoints::OIDCIssuer());
}

Outcome CosignVerifier::VerifySignatureWithIdentity(const Ctx& ctx, const std::string& blob,
                                                    const std::string& signature, const std::string& certificate,
                                                    const std::string& identity, const std::string& issuer) {
  // Declared first so it outlives everything below: a rewritten bundle's
  // directory is removed when this call returns, whichever way it does.
  TempDir tempDir;

  Result result = NewResult("cosign");
  // verifyPrerequisites has already recorded the error in `result`, so the Result and the returned
  // error agree.
  if (auto st = verifyPrerequisites(blob, signature, certificate, result); !st) return {result, st.error()};
  result.WithDetail("certificate_identity", identity);

  logVerbose(fmt::format("Verifying signature for {} using cosign CLI", terminal::Sanitize(blob)));
  logVerbose(fmt::format("Using certificate identity: {}", identity));

  bool bundle = isBundleFile(signature, certificate);
  // `argv` may name files inside `tempDir`, so the directory has to stay in place until
  // executeVerifyCommand has returned.
  auto argv = buildVerifyCommand(blob, signature, certificate, bundle, identity, issuer, tempDir);
  Status ran = executeVerifyCommand(ctx, argv, result);
  // The names are read only after cosign has accepted the blob, and from the path the caller gave,
  // not from a decoded copy. When that path is a JSON bundle it does not parse as a certificate,
  // and no names are added.
  if (ran && !certificate.empty()) extractCertificateInfo(certificate, result);
  return {result, ran ? Error{} : ran.error()};
}

Status CosignVerifier::verifyPrerequisites(const std::string& blob, const std::string& signature,
                                          const std::string& certificate, Result& result) const {
  // checkFilesExist: only a path that is really absent stops the check; any
  // other failure to read its metadata leaves the judgement to cosign.
  const std::pair<const char*, const std::string*> files[] = {
      {"blob", &blob}, {"signature", &signature}, {"certificate", &certificate}};
  // The files are checked in the order blob, signature, certificate, and the first missing one is
  // reported. An empty path counts as missing, since stat fails on it with ENOENT. errno is read
  // only after stat has failed, because otherwise it could hold an older value.
  for (const auto& [name, path] : files) {
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
      Error err = Error::New(std::string(name) + " file does not exist: " + *path);
      result.WithError(err);
      return Fail(err);
    }
  }
  result.WithDetail("blob_path", blob)
      .WithDetail("signature_path", signature)
      .WithDetail("certificate_path", certificate);
  // Checked last, so a missing input file is reported ahead of a missing cosign program.
  if (auto available = CheckCosignAvailable(); !available) {
    result.WithError(available.error());
    return available;
  }
  return {};
}

bool CosignVerifier::isBundleFile(const std::string& signature, const std::string& certificate) {
  // The paths are compared as text, so both arguments must be spelled alike: "a.jar.bundle" given
  // twice is a bundle, while "a.jar.sig" with "a.jar.crt" stops here.
  if (signature != certificate) return false;
  return strings::HasSuffix(signature, ".bundle") || strings::Contains(signature, "provenance") ||
         strings::Contains(signature, "bundle.json");
}

std::vector<std::string> CosignVerifier::buildVerifyCommand(const std::string& blob, const std::string& signature,
                                                            const std::string& certificate, bool isBundle,
                                                            const std::string& identity, const std::string& issuer,
                                                            TempDir& tempDir) const {
  if (!isBundle) return createStandardCommand(blob, signature, certificate, false, identity, issuer);
  // Provenance is recognised by its path alone and before anything is read, so such a file is
  // neither classified nor copied.
  if (strings::Contains(signature, "provenance"))
    return createPythonProvenanceCommand(blob, signature, identity, issuer);
  // nullopt means that no rewritten command could be made; the line below then hands the original
  // bundle to cosign.
  if (auto argv = handleBundleFile(blob, signature, identity, issuer, tempDir)) return *argv;
  return createStandardCommand(blob, signature, certificate, true, identity, issuer);
}

std::optional<std::vector<std::string>> CosignVerifier::handleBundleFile(const std::string& blob,
                                                                         const std::string& bundle,
                                                                         const std::string& identity,
                                                                         const std::string& issuer,
                                                                         TempDir& tempDir) const {
  // Unreadable, empty or PEM-looking material goes to cosign as it is.
  auto data = ReadFileLimited(bundle, kMaxSignatureMaterialBytes);
  if (!data || data->empty() || strings::Contains(*data, "-----BEGIN")) return std::nullopt;

  auto format = DetectBundleFormat(*data);
  // Text that is not a JSON object ends up here; a JSON object of an unrecognised kind is a
  // successful detection with the value Unknown.
  if (!format) {
    logVerbose(fmt::format("Failed to detect bundle format: {}", format.error().message()));
    return std::nullopt;
  }
  switch (*format) {
    case BundleFormat::CosignV1:
      return handleCosignV1Bundle(blob, *data, identity, issuer, tempDir);
    case BundleFormat::Sigstore:
      return handleSigstoreBundle(blob, *data, identity, issuer, tempDir);
    case BundleFormat::SLSAProvenance:
      logVerbose("File is SLSA provenance, not a signature bundle");
      // Nothing is rewritten for this kind, so buildVerifyCommand passes the file on under its own
      // path.
      return std::nullopt;
    case BundleFormat::Unknown:
      break;
  }
  logVerbose("Unknown bundle format, attempting to use as-is");
  return handleGenericJSONBundle(blob, *data, identity, issuer, tempDir);
}

Status CosignVerifier::makeTempDir(const std::string& pattern, TempDir& tempDir) const {
  // On failure `tempDir` is left as it was. The removal callback set below captures `this`, so the
  // verifier must outlive the directory; it does, because the directory belongs to a local of
  // VerifySignatureWithIdentity and goes away when that call returns.
  auto dir = TempDir::Create(pattern);
  if (!dir) return Fail(dir.error());
  // cleanupTempDir: a directory that cannot be removed is only worth a warning.
  dir->onRemovalFailure(
      [this](const Error& e) { logVerbose(fmt::format("Warning: Failed to remove temp directory: {}", e.message())); });
  tempDir = std::move(*dir);
  return {};
}

std::optional<std::vector<std::string>> CosignVerifier::handleCosignV1Bundle(const std::string& blob,
                                                                             const std::string& data,
                                                                             const std::string& identity,
                                                                             const std::string& issuer,
                                                                             TempDir& tempDir) const {
  logVerbose("Processing cosign v1 bundle format");
  // Parsing comes before makeTempDir, so a malformed bundle puts nothing on disk.
  auto bundle = ParseCosignV1Bundle(data);
  if (!bundle) {
    logVerbose(fmt::format("Failed to parse cosign v1 bundle: {}", bundle.error().message()));
    return std::nullopt;
  }
  if (auto st = makeTempDir("cosign-v1-bundle-*", tempDir); !st) {
    logVerbose(fmt::format("Failed to create temp dir: {}", st.error().message()));
    return std::nullopt;
  }
  auto files = bundle->DecodeToFiles(tempDir.path());
  if (!files) {
    logVerbose(fmt::format("Failed to decode bundle: {}", files.error().message()));
    // DecodeToFiles leaves the files it has already written when it fails, for instance a
    // signature whose certificate could not be decoded. The fallback command uses the original
    // bundle, so the directory can go now instead of at the end of the verification.
    tempDir.remove();
    return std::nullopt;
  }
  logVerbose("Using decoded signature and certificate files for verification");
  return createCommand(blob, "--signature", files->signaturePath, "--certificate", files->certificatePath, identity,
                       issuer);
}

std::optional<std::vector<std::string>> CosignVerifier::handleSigstoreBundle(const std::string& blob,
                                                                             const std::string& data,
                                                                             const std::string& identity,
                                                                             const std::string& issuer,
                                                                             TempDir& tempDir) const {
  logVerbose("Processing sigstore bundle format");
  // Apart from the log line, this kind is treated exactly like an unknown JSON object.
  return handleGenericJSONBundle(blob, data, identity, issuer, tempDir);
}

std::optional<std::vector<std::string>> CosignVerifier::handleGenericJSONBundle(const std::string& blob,
                                                                                const std::string& data,
                                                                                const std::string& identity,
                                                                                const std::string& issuer,
                                                                                TempDir& tempDir) const {
  if (auto st = makeTempDir("cosign-bundle-*", tempDir); !st) {
    logVerbose(fmt::format("Failed to create temp dir: {}", st.error().message()));
    return std::nullopt;
  }
  std::string copy = tempDir.path() + "/bundle.json";
  // Writes the bytes already read from the bundle instead of passing its path, so cosign gets the
  // same content that was classified, even if the original file changes in the meantime.
  if (auto written = WriteOwnerOnlyFile(copy, data); !written) {
    logVerbose(fmt::format("Failed to write bundle file: {}", written.error().message()));
    tempDir.remove();
    return std::nullopt;
  }
  logVerbose("Using JSON bundle file with --bundle flag");
  return createCommand(blob, "--bundle", copy, "", "", identity, issuer);
}

std::vector<std::string> CosignVerifier::createPythonProvenanceCommand(const std::string& blob,
                                                                       const std::string& provenance,
                                                                       const std::string& identity,
                                                                       const std::string& issuer) const {
  logVerbose(fmt::format("Using Python provenance file directly: {}", terminal::Sanitize(provenance)));
  // The file is used in place, so this route needs no temporary directory.
  return createCommand(blob, "--bundle", provenance, "", "", identity, issuer);
}

std::vector<std::string> CosignVerifier::createStandardCommand(const std::string& blob, const std::string& signature,
                                                               const std::string& certificate, bool isBundle,
                                                               const std::string& identity,
                                                               const std::string& issuer) const {
  if (isBundle) {
    logVerbose("Using bundle file for verification");
    // For a bundle the signature and certificate paths are equal, so one of them is enough and
    // `certificate` is not used.
    return createCommand(blob, "--bundle", signature, "", "", identity, issuer);
  }
  logVerbose("Using separate signature and certificate files for verification");
  return createCommand(blob, "--signature", signature, "--certificate", certificate, identity, issuer);
}

Status CosignVerifier::executeVerifyCommand(const Ctx& ctx, const std::vector<std::string>& argv, Result& result) const {
  auto run = RunProcess(ctx, argv);
  if (run.ok()) {
    logVerbose("Cosign verification successful");
    diagnostics_->verbose(run.output.out + "\n");
    // The only place in this file that sets Verified; it depends on run.ok() alone, not on the
    // text cosign printed.
    result.Verified = true;
    return {};
  }
  logVerbose(fmt::format("Cosign verification failed: {}", run.error.message()));
  diagnostics_->verbose(run.output.err + "\n");
  // The result carries cosign's own explanation; the caller gets the bare
  // process failure ("exit status N") to classify.
  std::string stderrText = run.output.err;
  while (!stderrText.empty() && (stderrText.back() == '\n' || stderrText.back() == '\r')) stderrText.pop_back();
  // The trailing line breaks were trimmed from a copy so that the message ends cleanly: "no
  // match\n" with exit status 1 becomes "cosign verification failed: exit status 1: no match".
  result.WithError(
      Error::WithCause("cosign verification failed: " + run.error.message() + ": " + stderrText, run.error));
  return Fail(run.error);
}

void CosignVerifier::extractCertificateInfo(const std::string& certificate, Result& result) const {
  auto data = ReadFileLimited(certificate, kMaxSignatureMaterialBytes);
  // The names are only extra detail for the report. A certificate that is unreadable, over the
  // size limit or unparsable is skipped silently, and the verdict already stored in `result`
  // stands.
  if (!data) return;
  auto cert = loadCertificate(*data);
  if (!cert) return;
  result.WithDetail("certificate_subject", cert->Subject).WithDetail("certificate_issuer", cert->Issuer);
}

}  // namespace tessary::verify
