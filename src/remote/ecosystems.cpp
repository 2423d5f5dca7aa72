/*
 * Fetches signature files, artifacts and provenance documents from a package repository over HTTP
 * and returns them as files in temporary directories. The public fetches build a request path and
 * go through fetchFile, which asks the shared lookups and turns the answer into a file path, an
 * empty path for a 404, or an error. Requests can be started ahead of time under the same path
 * that fetchFile later asks for. A FetchDirectory holds the temporary directory until the outcome
 * is known; then it is removed or moved into the returned record. Refused and unreachable lookups
 * are tallied under a mutex for a later summary.
 */
#include "remote/ecosystems.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <cstdlib>

#include "auth/credential.h"
#include "config/endpoints.h"
#include "platform/budget.h"
#include "platform/errno.h"
#include "platform/files.h"
#include "platform/json_read.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "platform/tempfs.h"
#include "platform/file_sink.h"
#include "platform/writer.h"
#include "remote/lookups.h"
#include "remote/save_body.h"

namespace tessary::remote {
namespace {

constexpr auto kDefaultRequestTimeout = std::chrono::seconds(30);
// A provenance file is a small JSON document; anything far larger is not one.
constexpr std::size_t kMaxProvenanceBytes = 16u << 20;

// The file name a download is saved under: the last element of its request
// path (never "." or "..", so the file stays inside its directory).
std::string groupPath(const std::string& groupId) {
  // Maven repositories lay a group out as nested directories: "org.apache.commons" becomes
  // "org/apache/commons".
  std::string p = groupId;
  std::replace(p.begin(), p.end(), '.', '/');
  return p;
}

// Hands a fetch's directory to the record that returns it. Removal failures
// from then on are printed whatever the verbose flag.
TempDir ownedByRecord(TempDir dir, std::shared_ptr<const Diagnostics> diagnostics) {
  // The path is copied into the callback because the directory object is about to move. Sharing
  // the diagnostics keeps them alive for as long as the callback, which can run long after the
  // fetch has returned.
  dir.onRemovalFailure([path = dir.path(), diagnostics = std::move(diagnostics)](const Error& e) {
    diagnostics->always("Warning: Failed to remove directory " + path + ": " + e.message() + "\n");
  });
  return dir;
}

}  // namespace

// A fetch's temporary directory, made only when a file arrives: most answers
// are 404s, which then cost no directory.
class FetchDirectory {
public:
  // Only the pointer is kept, so the pattern must outlive this object; the fetches below pass
  // string literals.
  explicit FetchDirectory(const char* pattern) : pattern_(pattern) {}

  // The directory, made on first use.
  Expected<std::string> path() {
    // A non-empty path means the directory exists, so further files of the same fetch land beside
    // the first.
    if (!dir_.path().empty()) return dir_.path();
    auto made = TempDir::Create(pattern_);
    if (!made) {
      // Kept as well as returned, so that a caller who sees a failed fetch can tell a local
      // directory problem from an answer of the repository.
      creationError_ = Error::Wrap(made.error(), "failed to create temporary directory");
      return Fail(creationError_);
    }
    dir_ = std::move(*made);
    return dir_.path();
  }
  // Why the directory could not be made (empty when it could, or was not tried).
  const Error& creationError() const { return creationError_; }
  // Gives up ownership, so it belongs after the last file has been fetched and the result is known
  // to be a success.
  TempDir take() { return std::move(dir_); }
  // Takes a directory made elsewhere (a file saved ahead of time) as its own.
  void adopt(TempDir dir) { dir_ = std::move(dir); }
  // Having made no directory counts as success, so the failure paths can call this without asking
  // first.
  Status remove() { return dir_.path().empty() ? Status{} : dir_.remove(); }

private:
  const char* pattern_;
  TempDir dir_;
  Error creationError_;
};

// A once_flag can be neither copied nor moved, so it sits with the object it guards behind the
// client's shared pointer.
struct EcosystemsProxyClient::LazyLookups {
  std::once_flag once;
  std::unique_ptr<VendorLookups> lookups;
};

// mu guards the tally, which lookups on several threads may update.
struct EcosystemsProxyClient::TroubleLog {
  std::mutex mu;
  LookupTrouble tally;
};

// The fallbacks let the rest of the class use the base URL and the diagnostics without testing
// them. The credential provider has no fallback and may stay null, which lookupRequest handles.
EcosystemsProxyClient::EcosystemsProxyClient(const std::string& baseURL,
                                             std::shared_ptr<auth::CredentialProvider> provider,
                                             std::shared_ptr<const Diagnostics> diagnostics)
    : httpClient_(kDefaultRequestTimeout),
      credentialProvider_(std::move(provider)),
      baseURL_(baseURL.empty() ? endpoints::DefaultEcosystemsURL() : baseURL),
      diagnostics_(diagnostics ? std::move(diagnostics) : QuietDiagnostics()),
      lookups_(std::make_shared<LazyLookups>()),
      trouble_(std::make_shared<TroubleLog>()) {}

// Made by the first lookup, with the settings of the run by then.
VendorLookups& EcosystemsProxyClient::lookups() const {
  // When several threads make the first lookup, one builds the object and the others wait for it.
  // Timeout, concurrency and diagnostics are read at that moment; a concurrency of 0 is raised to
  // 1.
  std::call_once(lookups_->once, [this] {
    lookups_->lookups = std::make_unique<VendorLookups>(timeout(), std::max<size_t>(1, maxInFlight_), diagnostics_);
  });
  return *lookups_->lookups;
}

// Real signature files, certificates and bundles are a few kilobytes; a
// server that answers one with gigabytes would otherwise fill the disk up to
// the download limit.
BodyLimit EcosystemsProxyClient::bodyLimit(FileKind kind) const {
  BodyLimit limit;
  limit.maxBytes = maxDownloadBytes_;
  // A limit of 0 means none on either side. With 1 MiB for signatures and no download limit the
  // signature limit applies; with a download limit of 512 KiB that one stays, being the tighter.
  const bool signatureIsSmaller =
      maxSignatureBytes_ > 0 && (maxDownloadBytes_ == 0 || maxSignatureBytes_ < maxDownloadBytes_);
  if (kind == FileKind::Signature && signatureIsSmaller) {
    limit.maxBytes = maxSignatureBytes_;
    limit.budget = "signature file limit";
    limit.what = "the signature file";
    limit.setting = "--max-signature-bytes or TESSARY_MAX_SIGNATURE_BYTES";
  }
  return limit;
}

Expected<http::Request> EcosystemsProxyClient::lookupRequest(const Ctx& ctx, const std::string& ecosystem,
                                                             const std::string& requestPath, bool say) const {
  // With say false the request is built without verbose output or a trouble entry. Early starts
  // use that, since fetchFile builds the same request again with say true and would otherwise
  // report everything twice.
  const std::string url = baseURL_ + requestPath;
  if (say) diagnostics_->verbose("Fetching from URL: " + url + "\n");

  auth::CredentialRef pair;
  if (credentialProvider_) {
    auto creds = credentialProvider_->GetCredentials(ctx, ecosystem);
    if (!creds) {
      // A run that was cancelled or has run out of time is not counted against the credentials.
      // Status 0 marks a refusal that came without an HTTP answer.
      if (say && !ctx.done()) noteTrouble(true, 0, creds.error().message());
      return Fail(Error::Wrap(creds.error(), "failed to get credentials"));
    }
    pair = *creds;
  }
  if (say && pair) diagnostics_->verbose("Using basic auth with identity_id: " + pair->Username + "\n");

  auto req = http::NewRequest("GET", url);
  if (!req) return Fail(Error::Wrap(req.error(), "failed to create request"));
  // The header is set even without a provider or a credential, then with an empty user name and
  // password.
  req->setBasicAuth(pair ? pair->Username : "", pair ? pair->Password : "");
  if (say) diagnostics_->verbose("Using HTTP Basic Authentication\n");
  return req;
}

Expected<std::string> EcosystemsProxyClient::fetchFile(const Ctx& ctx, const std::string& ecosystem,
                                                       const std::string& requestPath, FetchDirectory& dir,
                                                       FileKind kind) const {
  TRY_ASSIGN(http::Request req, lookupRequest(ctx, ecosystem, requestPath, true));
  // An artifact can be large, so it is saved to a file as it arrives; the small signature and
  // provenance files are kept in memory and written out below.
  const auto keep = kind == FileKind::Artifact ? VendorLookups::Keep::File : VendorLookups::Keep::Body;
  LookupAnswer answer = lookups().ask(ctx, requestPath, req, keep, bodyLimit(kind));
  // A repository that asks to be asked later is asked once more, when the
  // wait fits in the time left.
  if (answer.status == 429 || answer.status == 503) {
    auto wait = ParseRetryAfter(answer.retryAfter);
    auto left = ctx.remaining();
    // The wait must be shorter than both the time left and the request timeout. With a 30 s
    // timeout and 8 s left, a requested wait of 10 s is not taken up. No deadline, or a timeout of
    // zero or less, removes the bound in question.
    if (wait && (!left || *wait < *left) && (timeout() <= Duration::zero() || *wait < timeout())) {
      diagnostics_->verbose("The repository answered " + std::to_string(answer.status) + "; asking again in " +
                            FormatDuration(*wait) + "\n");
      // When the sleep is cut short the first answer stands, and its 429 or 503 is reported below
      // as a non-OK response. The second answer is not retried again.
      if (ctx.sleepFor(*wait)) answer = lookups().ask(ctx, requestPath, req, keep, bodyLimit(kind));
    }
  }
  if (answer.failure) {
    // A time limit of the run or a used-up budget is the run's own end, not
    // the repository's fault.
    if (!ctx.done() && !answer.failure.find<BudgetExceeded>() && answer.failure.find<http::TransportError>())
      noteTrouble(false, 0, answer.failure.message());
    return Fail(Error::Wrap(answer.failure, "failed to send request"));
  }
  const int status = answer.status;
  // An absent file is a success with an empty path, so callers must test for empty as well as for
  // an error.
  if (status == 404) return std::string();
  // Recorded here, then returned as an error by the next line, since neither status is 200.
  if (status == 401 || status == 403) noteTrouble(true, status, "HTTP " + std::to_string(status));
  if (status != 200) return Fail("received non-OK response: " + std::to_string(status));
  // The errors are tested in the order of the steps that save a file, so the earliest failure is
  // the one reported.
  if (answer.dirError) return Fail(answer.dirError);
  if (answer.createError) return Fail(Error::Wrap(answer.createError, "failed to create output file"));
  // A failed body takes precedence over a failed close, which is often only its consequence.
  Error writeError = answer.bodyError ? answer.bodyError : answer.closeError;
  if (writeError) return Fail(Error::Wrap(writeError, "failed to write output file"));

  // The file is already on disk in a directory of its own. Taking over that directory avoids a
  // copy and keeps the returned path valid.
  if (answer.fileDir) {
    dir.adopt(std::move(*answer.fileDir));
    return answer.filePath;
  }
  auto made = dir.path();
  if (!made) return Fail(dir.creationError());
  // The names differ by suffix, so the signature, certificate and bundle of one fetch can share
  // the directory.
  const std::string outPath = *made + "/" + FileNameOf(requestPath, "download");
  FileSink sink;
  if (auto opened = sink.open(outPath); !opened)
    return Fail(Error::Wrap(opened.error(), "failed to create output file"));
  Status written = sink.write(answer.body);
  // The file is closed even after a failed write. A close can also be the first to report that
  // data did not reach the disk, so both results are checked.
  Status closed = sink.close();
  if (!written || !closed)
    return Fail(Error::Wrap(!written ? written.error() : closed.error(), "failed to write output file"));
  return outPath;
}

void EcosystemsProxyClient::PrefetchMavenLookups(const Ctx& ctx, const std::string& groupId,
                                                 const std::string& artifactId, const std::string& version,
                                                 const std::string& fileName, const std::string& copyFileName,
                                                 Prefetch what) const {
  // These paths must match those of FetchMavenSignatures and FetchMavenArtifact character for
  // character, because the path is what connects an early start with the later question.
  const std::string basePath = "/java-all/" + http::PathEscape(groupPath(groupId)) + "/" +
                               http::PathEscape(artifactId) + "/" + http::PathEscape(version);
  const std::string copyPath = basePath + "/" + http::PathEscape(copyFileName);
  auto copyRequest = lookupRequest(ctx, "java", copyPath, false);
  // Failures are dropped without a word: this is only a head start, and the real fetch builds the
  // request again and reports the problem.
  if (!copyRequest) return;
  if (what == Prefetch::CopyOnly) {
    lookups().start(ctx, copyPath, *copyRequest, VendorLookups::Keep::File, bodyLimit(FileKind::Artifact));
    return;
  }
  // The copy is asked for only when the repository has none of the three
  // signature files: then the checksum step asks for it in any case.
  struct Group {
    // Starts at the number of suffixes in the loop below; the two must change together. The
    // counters are atomic because the answers may arrive on different threads.
    std::atomic<int> left{3};
    std::atomic<bool> anyFile{false};
  };
  auto group = std::make_shared<Group>();
  const bool thenCopy = what == Prefetch::SignaturesThenCopy;
  // The client is captured as a plain pointer, so it must outlive the lookups started here. The
  // group and the copy request are held by the callback itself.
  auto then = [this, ctx, group, copyPath, copy = *copyRequest, thenCopy](const LookupAnswer& a) {
    // The flag really means "do not ask for the copy": a failure, a status other than 404 or a
    // prefetch without the copy sets it too. It is set before the countdown so that whichever
    // answer comes last sees it. Three 404s start the copy; two 404s and a 200 do not.
    if (a.failure || a.status != 404 || !thenCopy) group->anyFile = true;
    if (--group->left == 0 && !group->anyFile)
      lookups().start(ctx, copyPath, copy, VendorLookups::Keep::File, bodyLimit(FileKind::Artifact));
  };
  for (const char* suffix : {".ovn.sig", ".ovn.crt", ".ovn.bundle"}) {
    const std::string path = basePath + "/" + fileName + suffix;
    auto req = lookupRequest(ctx, "java", path, false);
    // Leaving early keeps the countdown above zero, so the copy is not started on incomplete
    // knowledge.
    if (!req) return;
    lookups().start(ctx, path, *req, VendorLookups::Keep::Body, bodyLimit(FileKind::Signature), then);
  }
}

void EcosystemsProxyClient::noteTrouble(bool refused, int status, const std::string& cause) const {
  std::lock_guard<std::mutex> lock(trouble_->mu);
  // Refusals are missing credentials and the statuses 401 and 403; the other count is for
  // transport errors. The last cause is overwritten by either kind, the last status only by a
  // refusal.
  ++(refused ? trouble_->tally.refused : trouble_->tally.unreachable);
  if (refused) trouble_->tally.lastStatus = status;
  trouble_->tally.lastCause = cause;
}

LookupTrouble EcosystemsProxyClient::trouble() const {
  // The caller gets a copy made under the lock, so later lookups do not change it.
  std::lock_guard<std::mutex> lock(trouble_->mu);
  return trouble_->tally;
}

Expected<SignatureFiles> EcosystemsProxyClient::FetchMavenSignatures(const Ctx& ctx, const std::string& groupId,
                                                                     const std::string& artifactId,
                                                                     const std::string& version,
                                                                     const std::string& fileName) const {
  const std::string basePath = "/java-all/" + http::PathEscape(groupPath(groupId)) + "/" +
                               http::PathEscape(artifactId) + "/" + http::PathEscape(version);
  FetchDirectory dir("tessary-signatures-");
  // Cleans up before reporting. A failed removal is returned first, then a directory that could
  // not be made, and only then the fetch error with its context; creationError is a separate
  // member and survives the removal.
  auto failWith = [&](const Error& fetchError, const char* what) -> Expected<SignatureFiles> {
    if (auto removal = dir.remove(); !removal)
      return Fail(Error::Wrap(removal.error(), "failed to remove temp directory"));
    if (dir.creationError()) return Fail(dir.creationError());
    return Fail(Error::Wrap(fetchError, what));
  };

  // The three go out together; their answers are read in this order.
  for (const char* suffix : {".ovn.sig", ".ovn.crt", ".ovn.bundle"}) {
    const std::string path = basePath + "/" + fileName + suffix;
    // A request that cannot be built is ignored here, because fetchFile below meets the same
    // problem and returns it.
    if (auto req = lookupRequest(ctx, "java", path, false))
      lookups().start(ctx, path, *req, VendorLookups::Keep::Body, bodyLimit(FileKind::Signature));
  }
  SignatureFiles files;
  files.SignatureSource = "remote";
  // A 404 only leaves SigPath empty and the search goes on; an error ends the whole fetch. The
  // certificate is treated in the same way.
  auto sig = fetchFile(ctx, "java", basePath + "/" + fileName + ".ovn.sig", dir);
  if (!sig) return failWith(sig.error(), "failed to fetch signature file");
  files.SigPath = *sig;
  auto cert = fetchFile(ctx, "java", basePath + "/" + fileName + ".ovn.crt", dir);
  if (!cert) return failWith(cert.error(), "failed to fetch certificate file");
  files.CertPath = *cert;
  // A bundle that cannot be fetched counts as absent, unless it was larger
  // than a download may be: that ends the run like any used-up budget.
  auto bundle = fetchFile(ctx, "java", basePath + "/" + fileName + ".ovn.bundle", dir);
  // A 404 arrives here as an empty path and leaves AllAnswered alone. Clearing it in the last
  // branch lets the caller tell a bundle that is absent from one that could not be asked for.
  if (bundle) files.BundlePath = *bundle;
  else if (bundle.error().find<BudgetExceeded>() || dir.creationError())
    return failWith(bundle.error(), "failed to fetch bundle file");
  else files.AllAnswered = false;

  // One file is enough: a bundle with neither signature nor certificate still counts as found.
  files.FoundSignatures = !files.SigPath.empty() || !files.CertPath.empty() || !files.BundlePath.empty();
  if (files.FoundSignatures) {
    diagnostics_->verbose("Found remote signature files\n");
    // The paths in the record point into this directory, so they hold only as long as the record
    // keeps it.
    files.Directory = ownedByRecord(dir.take(), diagnostics_);
  } else {
    dir.remove();  // the record holds no path into it
  }
  return files;
}

Expected<DownloadedFile> EcosystemsProxyClient::FetchMavenArtifact(const Ctx& ctx, const std::string& groupId,
                                                                   const std::string& artifactId,
                                                                   const std::string& version,
                                                                   const std::string& fileName) const {
  const std::string path = "/java-all/" + http::PathEscape(groupPath(groupId)) + "/" + http::PathEscape(artifactId) +
                           "/" + http::PathEscape(version) + "/" + http::PathEscape(fileName);
  FetchDirectory dir("tessary-checksum-");
  // A failed removal is only a warning here, so the caller still receives the fetch error or the
  // not-found error that led to it.
  auto removeDir = [&] {
    if (auto removal = dir.remove(); !removal)
      diagnostics_->warn("Failed to remove temp directory: " + removal.error().message() + "\n");
  };

  auto fetched = fetchFile(ctx, "java", path, dir, FileKind::Artifact);
  if (!fetched) {
    removeDir();
    return Fail(fetched.error());
  }
  if (fetched->empty()) {
    removeDir();
    // The typed error lets callers tell a 404 from a fetch that failed, without comparing
    // messages.
    return Fail(Error::Typed(ArtifactNotFound{}, "failed to fetch artifact: empty path returned"));
  }
  return DownloadedFile{dir.take(), *fetched};
}

Expected<DownloadedFile> EcosystemsProxyClient::fetchPythonProvenance(
    const Ctx& ctx, const std::string& name, const std::string& version, const std::string& fileName) const {
  // The name is normalised for the URL, so "Foo__Bar.baz" is asked for as "foo-bar-baz". The
  // version and file name are escaped but otherwise kept as given.
  const std::string basePath = "/python/integrity/" + http::PathEscape(normalizePythonPackageName(name)) + "/" +
                               http::PathEscape(version) + "/" + http::PathEscape(fileName);
  FetchDirectory dir("tessary-python-signatures-");
  auto removeDir = [&] {
    if (auto removal = dir.remove(); !removal)
      diagnostics_->warn("Failed to remove temp directory: " + removal.error().message() + "\n");
  };

  auto bundle = fetchFile(ctx, "python", basePath + "/bundle.json", dir);
  // Both tests are needed: a 404 is a successful result with an empty path, and it must lead on to
  // the older location.
  if (bundle && !bundle->empty()) {
    diagnostics_->verbose("Fetched signature from new location: bundle.json\n");
    return DownloadedFile{dir.take(), *bundle};
  }
  // Without a temporary directory the older location could not be saved either, so this ends the
  // fetch instead of falling through.
  if (dir.creationError()) return Fail(dir.creationError());
  // A bundle past the download limit ends the run, like any used-up budget.
  if (!bundle && bundle.error().find<BudgetExceeded>()) {
    removeDir();
    return Fail(Error::Wrap(bundle.error(), "failed to fetch signature from bundle.json"));
  }
  if (!bundle)
    diagnostics_->verbose("Failed to fetch from bundle.json: " + bundle.error().message() +
                          ", trying legacy provenance location\n");
  else
    diagnostics_->verbose("bundle.json not found (404), trying legacy provenance location\n");

  auto legacy = fetchFile(ctx, "python", basePath + "/provenance", dir);
  if (dir.creationError()) return Fail(dir.creationError());
  if (!legacy) {
    removeDir();
    return Fail(Error::Wrap(legacy.error(), "failed to fetch signature from both bundle.json and provenance locations"));
  }
  if (legacy->empty()) {
    removeDir();
    return Fail("neither bundle.json nor provenance files found (both returned 404)");
  }
  // The older location can hold either a signature bundle or a plain provenance statement, so the
  // content decides whether the file is returned.
  if (isSignatureBundle(*legacy, *diagnostics_)) {
    diagnostics_->verbose("Using legacy provenance location as signature bundle\n");
    return DownloadedFile{dir.take(), *legacy};
  }
  removeDir();
  return Fail("provenance file does not contain a valid signature bundle");
}

Expected<SignatureFiles> EcosystemsProxyClient::FetchPythonProvenanceFiles(const Ctx& ctx,
                                                                           const std::string& packageName,
                                                                           const std::string& version,
                                                                           const std::string& wheelFileName) const {
  auto provenance = fetchPythonProvenance(ctx, packageName, version, wheelFileName);
  if (!provenance) return Fail(provenance.error());
  diagnostics_->verbose("Found remote provenance file\n");
  SignatureFiles files;
  // A single document serves as signature, certificate and bundle, so the three paths are the same
  // and share one directory.
  files.SigPath = files.CertPath = files.BundlePath = provenance->path;
  files.FoundSignatures = true;
  files.SignatureSource = "remote";
  files.Directory = ownedByRecord(std::move(provenance->directory), diagnostics_);
  return files;
}

std::shared_ptr<EcosystemsProxyClient> NewEcosystemsProxyClient(const std::string& baseURL,
                                                                 std::shared_ptr<auth::CredentialProvider> provider,
                                                                 std::shared_ptr<const Diagnostics> diagnostics) {
  return std::make_shared<EcosystemsProxyClient>(baseURL, std::move(provider), std::move(diagnostics));
}

Status CleanupSignatureFiles(SignatureFiles* files) {
  // Null is accepted and means there is nothing to clean up. The status is success in either case.
  if (!files) return {};
  // Only the directory the fetch made and handed over: the paths themselves
  // say nothing about who owns the directory they lie in.
  files->Directory.remove();  // a failure is printed by the directory's warning
  return {};
}

bool isSignatureBundle(const std::string& path, const Diagnostics& diagnostics) {
  auto say = [&diagnostics](const std::string& text) { diagnostics.verbose(text); };
  // A file that cannot be read within the limit is reported as no bundle, and the reason appears
  // only in verbose output.
  auto content = ReadFileLimited(path, kMaxProvenanceBytes);
  if (!content) {
    say("Failed to read file for signature detection: " + content.error().message() + "\n");
    return false;
  }
  auto parsed = ParseJSONObject(*content);
  if (!parsed) {
    say("File is not valid JSON, assuming not a signature bundle: " + parsed.error().message() + "\n");
    return false;
  }
  const nlohmann::json& doc = *parsed;
  // The type is tested before the text is taken, since asking the JSON library for a string from a
  // number or an object would throw.
  auto textContains = [&](const char* key, const char* needle) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() && strings::Contains(it->get<std::string>(), needle);
  };
  auto nonNull = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && !it->is_null();
  };
  // The provenance marks come first because they must win over the bundle marks below.
  // predicateType counts by its mere presence, even when null, whereas the bundle fields must be
  // non-null.
  if (textContains("_type", "in-toto.io/Statement")) {
    diagnostics.verbose("File appears to be SLSA provenance (has in-toto Statement type)\n");
    return false;
  }
  if (doc.contains("predicateType")) {
    diagnostics.verbose("File appears to be SLSA provenance (has predicateType field)\n");
    return false;
  }
  if (textContains("mediaType", "sigstore.bundle")) {
    diagnostics.verbose("File appears to be a sigstore bundle\n");
    return true;
  }
  if (nonNull("messageSignature") || nonNull("verificationMaterial")) {
    diagnostics.verbose("File has signature bundle characteristics (sigstore format)\n");
    return true;
  }
  // Both fields are required here, while one of the two above is enough on its own.
  if (nonNull("base64Signature") && nonNull("cert")) {
    diagnostics.verbose("File has signature bundle characteristics (cosign v1 format)\n");
    return true;
  }
  // An object with none of the marks, such as "{}", ends here and is accepted, so a true result
  // does not prove that the content is a bundle.
  diagnostics.verbose("Unable to definitively identify file type, assuming signature bundle for compatibility\n");
  return true;
}

std::string normalizePythonPackageName(const std::string& name) {
  std::string out;
  bool inRun = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      // Only the first character of a separator run writes a "-", whichever character it is:
      // "Foo._Bar" becomes "foo-bar". A run at the start or end of the name also leaves one.
      if (!inRun) out += '-';
      inRun = true;
      continue;
    }
    inRun = false;
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast to unsigned char.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace tessary::remote
