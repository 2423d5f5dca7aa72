// Wheel analysis: a wheel is proved by signature files beside it or by the
// provenance bundle the vendor's repository publishes for it; its name and
// version come from the file name, the download URL or its METADATA.

#include <optional>

#include "analyzer/analyzer.h"
#include "analyzer/archive_support.h"
#include "analyzer/cached_verifier.h"
#include "analyzer/errors.h"
#include "analyzer/verdict_cache.h"
#include "config/endpoints.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "python/wheel.h"
#include "remote/ecosystems.h"
#include "remote/remote.h"
#include "verify/file_verifier.h"
#include "verify/verifier.h"

namespace tessary::analyzer {
namespace {

// What a rung of the ladder answers: a verification result when it made one,
// and why it did not prove the wheel.
struct Rung {
  // Having a result does not mean success: the failed rungs also fill it so that the report has
  // details. Callers must test Verified as well.
  std::optional<verify::Result> result;
  // An empty Error means the rung has nothing to complain of; the code tests it as a boolean.
  Error error;
};

constexpr const char* kNoRemoteClient = "authentication required for remote signature verification";
constexpr size_t kDiagnosedPrefix = 64;
// Provenance bundles are small JSON documents; the diagnosis reads at most this much.
constexpr size_t kMaxDiagnosedBundle = 16 * 1024 * 1024;

Error authenticationRequired() { return AuthenticationError{kNoRemoteClient}.toError(); }

// Turns an error into a short label by searching its text. The first match wins, so order matters:
// a message with "bundle", "payload" and "exit status" in it is labelled a hash mismatch, not a
// process failure. Text that matches nothing is passed on whole after "unknown error: ".
std::string classifyVerificationError(const Error& err) {
  if (err.contains("nil certificate provided")) return "certificate parsing issue";
  if (err.contains("matching bundle to payload") || (err.contains("bundle") && err.contains("payload")))
    return "bundle hash does not match artifact";
  if (err.contains("exit status")) return "verification process failed during execution";
  if (err.contains("invalid character")) return "invalid JSON format in provenance file";
  return "unknown error: " + err.message();
}

// Go's %q of a byte string: printable ASCII as is, the rest escaped.
std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    // Where char is signed, a byte such as 0xe9 would be negative and format wrongly. As unsigned
    // it fails the printable range test and comes out as \xe9.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

}  // namespace

// Works on one wheel for the length of one run() call. The signature ladder decides the verdict;
// the name and version are worked out separately and only describe the wheel in the report. It
// keeps references to the analyzer and the context, so it must not outlive either.
class PythonWheelAnalysis {
public:
  PythonWheelAnalysis(Analyzer& analyzer, const Ctx& ctx, std::string path)
      : a_(analyzer), ctx_(ctx), path_(std::move(path)), fileName_(strings::BaseName(path_)) {}

  // An unproved wheel is still a successful Expected, with the reason in VerificationErrors. Fail
  // is returned only when the ladder's error carries a temporary storage failure.
  Expected<Result> run() {
    a_.verbosePrintf("Analyzing Python wheel: {}\n", path_);
    Result result;
    // Starting text for the unproved case: success replaces it, and otherwise the package line is
    // appended to it.
    result.Details = "No verification detected in Python wheel";

    Rung ladder = verifyPythonSignature();
    // A used-up budget (the download limit) ends the run, not just this rung.
    if (Error runFailure = temporaryStorageFailureIn(ladder.error)) return Fail(runFailure);
    if (ladder.error) {
      result.VerificationErrors.push_back(categorizeVerificationError(ladder.error, path_));
      a_.verbosePrintf("Python signature verification error: {}\n", ladder.error.message());
    }
    auto info = coordinatesInfo();
    // Verified has to be checked here because failed rungs return a result too.
    if (ladder.result && ladder.result->Verified) {
      result.VerificationCoverage = 100;
      result.Details = "Fully verified by Orvane (signature verified)";
      result.PrimaryMethod = vocab::kPrimarySignature;
      // The remote rung marks its result with signature_source and the local rung adds no such
      // mark, so a missing value counts as local.
      bool remote = extractSource(*ladder.result) == vocab::kRemote;
      result.VerificationMethods.push_back(
          {vocab::kMethodSignature, remote ? vocab::kRemote : vocab::kLocal, path_, "Python wheel signature verified"});
      if (info) result.Coordinates = info->coordinates();
      return result;
    }
    // Without coordinates the result keeps its default text and any recorded error; a wheel that
    // cannot be named is not a failure of the analysis.
    if (!info) return result;
    result.Details += "\nPython package: " + info->coordinates();
    result.Coordinates = info->coordinates();
    return result;
  }

private:
  // Returns "" both when the detail is missing and when it holds something other than a string, so
  // callers need only one comparison.
  static std::string extractSource(const verify::Result& r) {
    auto it = r.Details.find("signature_source");
    if (it == r.Details.end()) return {};
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string{};
  }

  std::string originalURL() const {
    std::string url = a_.metadataSnapshot().OriginalURL;
    return url.empty() ? url : remote::ReferenceWithoutQuery(url);
  }

  // The file name and URL parser returns a plain value, not an Expected, so a failed or partial
  // parse shows only as an empty field. Name and version are both required before a source is
  // accepted.
  static bool complete(const python::PythonPackageInfo& i) { return !i.Name.empty() && !i.Version.empty(); }

  // For the report: file name, original URL, METADATA.
  std::optional<python::PythonPackageInfo> coordinatesInfo() const {
    // The order differs from the remote lookup, which asks METADATA first. If the file name says
    // one version and METADATA another, the report shows the file name's while the lookup uses
    // METADATA's.
    if (auto i = python::extractPythonPackageInfo(path_); complete(i)) return i;
    if (std::string url = originalURL(); !url.empty())
      if (auto i = python::extractPythonPackageInfo(url); complete(i)) return i;
    auto fromMetadata = python::extractPythonPackageInfoFromWheel(path_);
    if (fromMetadata) return *fromMetadata;
    a_.verbosePrintf("Failed to extract from wheel METADATA: {}\n", fromMetadata.error().message());
    return std::nullopt;
  }

  // The file name the vendor published the wheel under: its own when it is a
  // wheel name; for a renamed or downloaded copy, the name the wheel format
  // gives it from its METADATA and WHEEL.
  std::string lookupFileName() const {
    if (python::isValidWheelFilename(fileName_)) return fileName_;
    auto own = python::wheelFileNameFromMetadata(path_);
    if (!own) {
      a_.verbosePrintf("Could not name the wheel from its metadata: {}\n", own.error().message());
      // Falls back to the file's own name, so the lookup still goes ahead when the wheel's
      // metadata cannot be used.
      return fileName_;
    }
    a_.verbosePrintf("Looking the wheel up as {}\n", *own);
    return *own;
  }

  // For the remote lookup: METADATA first (a renamed wheel still says what it
  // is), then the file name, then the original URL.
  Expected<python::PythonPackageInfo> extractAndValidatePythonPackageInfo() const {
    bool wheelName = python::isValidWheelFilename(fileName_);
    if (!wheelName)
      a_.verbosePrintf("Wheel filename '{}' doesn't follow PEP 427 convention, likely renamed\n", fileName_);
    std::optional<python::PythonPackageInfo> found;
    std::string source;
    if (auto m = python::extractPythonPackageInfoFromWheel(path_)) {
      a_.verbosePrintf("Successfully extracted package info from wheel METADATA: {}\n", m->coordinates());
      found = *m;
      source = "internal METADATA";
    }
    // The file name is a source only when it is a valid wheel name. A copy saved as "download.bin"
    // with unreadable METADATA therefore goes straight on to the original URL.
    if (!found && wheelName) {
      if (auto i = python::extractPythonPackageInfo(path_); complete(i)) {
        a_.verbosePrintf("Successfully extracted package info from filename: {}\n", i.coordinates());
        found = i;
        source = "filename";
      }
    }
    if (!found) {
      if (std::string url = originalURL(); !url.empty()) {
        if (auto i = python::extractPythonPackageInfo(url); complete(i)) {
          a_.verbosePrintf("Successfully extracted package info from original URL: {}\n", i.coordinates());
          found = i;
          source = "original URL";
        }
      }
    }
    if (!found)
      return Fail(
          "failed to extract Python package info from any source (tried: internal metadata, filename, original URL)");
    // Only the name and version are settled at this point; the provenance is fetched and checked
    // later by the caller.
    if (!wheelName) a_.verbosePrintf("Successfully verified renamed wheel using {}\n", source);
    return *found;
  }

  // The local signature files are tried first, and a proof there avoids the remote lookup. If they
  // prove nothing, the local error is dropped and the remote rung's answer is returned alone, so
  // with no remote client the reported error is the authentication one.
  Rung verifyPythonSignature() {
    Rung local = tryLocalPythonVerification();
    if (local.result && local.result->Verified && !local.error) return local;
    Rung remote = tryRemotePythonVerification();
    // The result is marked as having signature files unless the error shows that none arrived. The
    // two texts are those written by noBundle() and fetchFailure(); rewording them there without
    // changing them here would mark wheels that have no provenance.
    if (remote.result && (!remote.error || (!remote.error.contains("no provenance files found") &&
                                            !remote.error.contains("failed to fetch Python provenance files")))) {
      remote.result->WithDetail("found_signature_files", true);
      // run() reads this detail to report the signature as remote.
      remote.result->WithDetail("signature_source", std::string(vocab::kRemote));
    }
    return remote;
  }

  Rung tryLocalPythonVerification() {
    if (!a_.fileVerifier()) return {std::nullopt, Error::New("file verifier not available")};
    a_.verbosePrintf("Checking for local Python signature files: {}\n", path_);
    auto [result, err] = a_.fileVerifier()->VerifyArtifactSignature(ctx_, path_);
    if (!err && result.Verified) {
      a_.verbosePrintf("Local Python signature verification successful\n");
      return {std::move(result), {}};
    }
    // Not verified but no error either: there is nothing to detail, so only the error is filled.
    if (!err) return {std::nullopt, Error::New("local verification failed or signatures not found")};
    verify::Result failed = verify::NewResult("cosign");
    // Keeps the ordinary case of no files beside the wheel apart from files that were there but
    // failed.
    failed.WithError(err).WithDetail("local_error", err.contains("no signature files found")
                                                         ? std::string("signature files not found locally")
                                                         : "local verification error: " + err.message());
    return {std::move(failed), Error::Wrap(err, "local verification failed")};
  }

  Rung tryRemotePythonVerification() {
    // Checked before the wheel is opened, so without a client no time goes into naming it.
    if (!a_.ecosystemsClient()) return {std::nullopt, authenticationRequired()};
    a_.verbosePrintf("Attempting remote Python signature verification: {}\n", path_);
    auto info = extractAndValidatePythonPackageInfo();
    if (!info) return {std::nullopt, info.error()};
    return fetchAndVerifyPythonProvenance(*info);
  }

  // Asks the verdict cache, then the repository, then runs the verifier on the downloaded bundle.
  // Three answers are stored: both places returned 404, no bundle in the reply, and verified.
  // Other outcomes, such as a network error or a failed verification, are asked again next time.
  Rung fetchAndVerifyPythonProvenance(const python::PythonPackageInfo& info) {
    const auto& client = a_.ecosystemsClient();
    if (!client) return {std::nullopt, authenticationRequired()};
    // Worked out once and used for both the cache key and the request, so a stored answer belongs
    // to exactly the name that was asked for.
    const std::string lookupName = lookupFileName();
    const std::string key = answerKey(*client, info, lookupName);
    // An empty key also covers the case of no cache at all, so each use of verdictCache() in this
    // method must stay behind this test.
    if (!key.empty()) {
      if (auto hit = a_.verdictCache()->provenance(key, path_)) return replay(*hit, info);
    }
    auto fetched = client->FetchPythonProvenanceFiles(ctx_, info.Name, info.Version, lookupName);
    if (!fetched) {
      // Both places answered 404: the vendor published no provenance.
      if (!key.empty() && fetched.error().contains("both returned 404"))
        a_.verdictCache()->storeProvenance(key, {ProvenanceAnswer::Kind::FetchNotFound, fetched.error().message(), {}, false, {}});
      return fetchFailure(fetched.error());
    }
    // The downloaded files go with the record on every way out.
    struct Cleanup {
      // Refers to the record inside fetched, which is declared earlier and so destroyed later. The
      // bundle file is gone once this method returns, so anything that reads it must run before
      // then.
      remote::SignatureFiles& files;
      ~Cleanup() { remote::CleanupSignatureFiles(files); }
    } cleanup{*fetched};
    const remote::SignatureFiles& files = *fetched;

    // The fetch can succeed and still bring no bundle; this is handled as its own answer, not as a
    // download failure.
    if (files.BundlePath.empty()) {
      if (!key.empty()) a_.verdictCache()->storeProvenance(key, {ProvenanceAnswer::Kind::NoBundle, {}, {}, false, {}});
      return noBundle(info);
    }
    std::string identity = endpoints::PythonCertificateIdentity();
    a_.verbosePrintf("Using Python provenance bundle file: {}\n", files.BundlePath);
    a_.verbosePrintf("Using Python-specific certificate identity: {}\n", identity);
    auto [result, err] = a_.verifier()->VerifySignatureWithIdentity(ctx_, path_, files.BundlePath, files.BundlePath,
                                                                    identity, endpoints::OIDCIssuer());
    // Recorded before the error is looked at, so the metadata says signatures were found even when
    // they do not verify.
    if (files.FoundSignatures) {
      a_.withMetadata([&](ArtifactMetadata& m) {
        m.FoundSignatures = true;
        m.SignatureSource = files.SignatureSource;
      });
    }
    if (err) {
      // Has to run here, while the downloaded bundle still exists on disk.
      handlePythonVerificationErrors(err, files.BundlePath);
      result.WithError(err);
      if (files.FoundSignatures) {
        result.WithDetail("found_signature_files", true);
        result.WithDetail("signature_source", files.SignatureSource);
      }
      result.WithDetail("verification_error", classifyVerificationError(err));
    }
    // Only a proof is stored, together with the two metadata values that replay() puts back. The
    // result is copied here, so this must come before the move in the return below.
    if (!key.empty() && !err && result.Verified)
      a_.verdictCache()->storeProvenance(
          key, {ProvenanceAnswer::Kind::Verified, {}, result, files.FoundSignatures, files.SignatureSource});
    return {std::move(result), err};
  }

  // Used for both live failures and cached ones, so the two give the same wording. The wrapping
  // text is what verifyPythonSignature() looks for.
  static Rung fetchFailure(const Error& err) {
    verify::Result failed = verify::NewResult("cosign");
    failed.WithError(err).WithDetail("remote_error", err.contains("not found")
                                                         ? std::string("provenance files not found in remote repository")
                                                         : "failed to download provenance files: " + err.message());
    return {std::move(failed), Error::Wrap(err, "failed to fetch Python provenance files")};
  }

  static Rung noBundle(const python::PythonPackageInfo& info) {
    Error err = Error::New("no provenance files found remotely for " + info.coordinates());
    verify::Result failed = verify::NewResult("cosign");
    failed.WithError(err).WithDetail("remote_error", std::string("provenance files do not exist in remote repository"));
    return {std::move(failed), err};
  }

  // The verdict cache's key of the provenance question; "" without a cache
  // or when the wheel cannot be read.
  std::string answerKey(const remote::EcosystemsProxyClient& client, const python::PythonPackageInfo& info,
                        const std::string& lookupName) const {
    // The key covers what the answer depends on: the wheel's bytes, the server, the package, the
    // lookup name, and the expected identity and issuer. The path is left out, so the same bytes
    // in another directory share an answer when the lookup name is the same, while changing any
    // listed part asks afresh.
    if (!a_.verdictCache()) return {};
    auto digest = FileSHA256(path_);
    // An unreadable wheel is not an error here; the lookup simply goes on without the cache.
    if (!digest) return {};
    return VerdictCache::Key({"python provenance", "wheel", *digest, client.baseURL(), info.Name, info.Version,
                              lookupName, endpoints::PythonCertificateIdentity(), endpoints::OIDCIssuer()});
  }

  // The provenance step answered from the cache, with the cold run's lines
  // but the cache's in place of the requests.
  Rung replay(const Cached<ProvenanceAnswer>& hit, const python::PythonPackageInfo& info) {
    const ProvenanceAnswer& answer = hit.answer;
    switch (answer.kind) {
      case ProvenanceAnswer::Kind::FetchNotFound:
        a_.verbosePrint(CacheLine(path_, AnswerText(answer), hit));
        // The stored message is the one from before wrapping, so fetchFailure() adds its prefix
        // once, as in a live run.
        return fetchFailure(Error::New(answer.error));
      case ProvenanceAnswer::Kind::NoBundle:
        a_.verbosePrint(CacheLine(path_, AnswerText(answer), hit));
        return noBundle(info);
      case ProvenanceAnswer::Kind::Verified: break;
    }
    a_.verbosePrint(CacheLine(path_, AnswerText(answer), hit));
    a_.verbosePrintf("Using Python provenance bundle file: {}\n", "(from the cache)");
    a_.verbosePrintf("Using Python-specific certificate identity: {}\n", endpoints::PythonCertificateIdentity());
    // The metadata is normally set after a download, so a cached answer has to set it again for
    // the report to match.
    if (answer.foundSignatures) {
      a_.withMetadata([&](ArtifactMetadata& m) {
        m.FoundSignatures = true;
        m.SignatureSource = answer.signatureSource;
      });
    }
    // The remote details are not in the stored copy, since they are added after storing;
    // verifyPythonSignature() adds them to this result as it does to a live one.
    return {answer.verification, {}};
  }

  // Only prints explanations and changes no verdict. It returns at once when not verbose, which
  // also saves reading the bundle.
  void handlePythonVerificationErrors(const Error& err, const std::string& bundlePath) const {
    if (!a_.diagnostics()->isVerbose()) return;
    a_.verbosePrintf("Verification error details: {}\n", err.message());
    if (err.contains("invalid character")) {
      a_.verbosePrint("Warning: JSON parsing error detected\n"
                      "This may be caused by an invalid or incorrectly formatted provenance file\n"
                      "Checking file content to diagnose the issue...\n");
      handleJSONParsingError(bundlePath);
    } else if (err.contains("nil certificate provided")) {
      a_.verbosePrintf("Warning: Certificate parsing issue: {}\n", err.message());
      a_.verbosePrint("This is a known issue with Sigstore certificates that have empty Subject fields\n"
                      "The certificate is valid but cannot be used for verification due to format limitations\n");
    }
  }

  void handleJSONParsingError(const std::string& bundlePath) const {
    auto data = ReadFileLimited(bundlePath, kMaxDiagnosedBundle);
    if (!data) {
      a_.verbosePrintf("Could not read bundle file for diagnosis: {}\n", data.error().message());
      return;
    }
    // Reported on its own, as an empty file would otherwise show as a prefix of 0 bytes with no
    // JSON.
    if (data->empty()) {
      a_.verbosePrint("Warning: File is empty\n");
      return;
    }
    // A 20-byte file is shown whole, while one of 5000 bytes shows its first 64. Quoting keeps
    // control bytes out of the terminal.
    size_t n = std::min(data->size(), kDiagnosedPrefix);
    a_.verbosePrintf("First {} bytes of file: {}\n", n, quoted(data->substr(0, n)));
    // Searches all the data read, not just the prefix shown, so a brace after byte 64 still
    // counts.
    if (data->find('{') == std::string::npos)
      a_.verbosePrint("File does not appear to contain JSON data\n"
                      "Please ensure the provenance file is a valid JSON document\n");
  }

  Analyzer& a_;
  const Ctx& ctx_;
  // Must stay declared before fileName_: members are initialised in this order, and fileName_ is
  // taken from path_ after the constructor argument has been moved away.
  std::string path_;
  std::string fileName_;
};

Expected<Result> Analyzer::analyzePythonWheel(const Ctx& ctx, const std::string& path) {
  return PythonWheelAnalysis(*this, ctx, path).run();
}

}  // namespace tessary::analyzer
