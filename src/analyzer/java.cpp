// The Java ladder: signatures, then the vendor's copy's checksum, else the
// archive's contents analysed as a ZIP's. No failure of a rung stops the
// analysis; only the ZIP analysis can fail it.

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "analyzer/analyzer.h"
#include "analyzer/archive_support.h"
#include "analyzer/errors.h"
#include "analyzer/java_ladder.h"
#include "analyzer/verdict_cache.h"
#include "config/endpoints.h"
#include "filetypes/filetypes.h"
#include "java/local_repository.h"
#include "platform/strings.h"
#include "remote/ecosystems.h"
#include "verify/checksum_comparator.h"
#include "verify/file_verifier.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::analyzer {
namespace {

// Only names the algorithm in messages and mismatch errors; the hashing itself is whatever
// NewChecksumComparator does, so the two must agree.
constexpr const char* kChecksumAlgorithm = "SHA256";

// The first 12 characters of a digest and "...", for the verbose comparison.
std::string shortDigest(const std::string& digest) { return digest.substr(0, 12) + "..."; }

// Opens in binary mode so that the bytes are hashed unchanged, and reports an unreadable file as
// an error instead of as a digest.
Expected<std::string> fileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New("open " + path + ": cannot open file"));
  return verify::NewChecksumComparator().CalculateChecksum(&in);
}

// The name the vendor's copy has: "<artifact>-<version><extension of the
// archive>", ".jar" when the archive's name has none (a download).
std::string remoteFileName(const MavenCoordinates& c, const std::string& path) {
  // The directory is cut off first, so a dot in a folder name is not taken for an extension. With
  // artifact "core" and version "1.2", "/tmp/a.b/x.war" gives "core-1.2.war", and "/tmp/a.b/x"
  // gives "core-1.2.jar".
  std::string base = strings::BaseName(path);
  auto dot = base.rfind('.');
  return c.ArtifactID + "-" + c.Version + (dot == std::string::npos ? std::string(".jar") : base.substr(dot));
}

// The verdict cache's key of a question about a Java archive.
std::string javaAnswerKey(std::string_view question, const std::string& digest, const std::string& repository,
                          std::initializer_list<std::string_view> fields) {
  // The expected signer identity and issuer are part of the key, as are the digest and the
  // repository: a change in one of them must lead to a new question, not to an answer given under
  // other conditions.
  std::vector<std::string> all = {std::string(question), "java", digest, repository,
                                  endpoints::JavaCertificateIdentity(), endpoints::OIDCIssuer()};
  all.insert(all.end(), fields.begin(), fields.end());
  // Each field is preceded by its length, so that different field lists cannot join into the same
  // text: "ab", "c" becomes "2:ab1:c", while "a", "bc" becomes "1:a2:bc".
  std::string joined;
  for (const auto& f : all) joined += std::to_string(f.size()) + ":" + f;
  return VerdictCache::Key({joined});
}

}  // namespace

// Coordinates read ahead of the ladder, by archive path.
struct Analyzer::JavaLookahead {
  // Guards the map, which lookAheadForJavaArchive fills and takeLookaheadCoordinates empties,
  // possibly on different threads.
  std::mutex mu;
  std::unordered_map<std::string, JavaLadder::Extraction> coordinates;
};

// Built on first use; call_once lets several threads arrive here together and still share one
// instance.
Analyzer::JavaLookahead& Analyzer::javaLookahead() const {
  std::call_once(javaLookaheadOnce_, [this] { javaLookahead_ = std::make_shared<JavaLookahead>(); });
  return *javaLookahead_;
}

// Prefers a digest remembered for the path and reads the file only without one. The lock is
// released before the hashing, so a large archive does not hold up other lookups. A digest
// calculated here is not remembered.
Expected<std::string> Analyzer::fileSha256(const std::string& path) const {
  {
    std::lock_guard lock(digestsMu_);
    if (auto known = extractedDigests_.find(path); known != extractedDigests_.end()) return known->second;
  }
  return fileDigest(path);
}

// An empty digest is dropped, since fileSha256 would otherwise return it as a known one. A later
// digest for the same path replaces the earlier.
void Analyzer::rememberSha256(const std::string& path, std::string sha256) const {
  if (sha256.empty()) return;
  std::lock_guard lock(digestsMu_);
  extractedDigests_[path] = std::move(sha256);
}

// Needed when the file at a path is replaced or goes away: fileSha256 does not look at the file
// while an entry exists and would return the old digest.
void Analyzer::forgetSha256(const std::string& path) const {
  std::lock_guard lock(digestsMu_);
  extractedDigests_.erase(path);
}

// `copy` is the coordinates, a space and the remote file name, as verifyJavaChecksum and
// lookAheadForJavaArchive both build it; a different spelling would miss the entry.
std::optional<std::string> Analyzer::vendorCopySha256(const std::string& copy) const {
  std::lock_guard lock(digestsMu_);
  if (auto known = vendorCopyDigests_.find(copy); known != vendorCopyDigests_.end()) return known->second;
  return std::nullopt;
}

// The downloads of vendor copies under way, by copy: each one's digest once
// it ended, for those waiting.
struct Analyzer::VendorCopyDownloads {
  std::mutex mu;
  std::condition_variable ended;
  // The outer optional is empty while the download runs. Once set, its inner optional holds the
  // digest, or is empty when the download gave none. The shared pointer lets waiters read the
  // outcome after the entry is erased.
  std::unordered_map<std::string, std::shared_ptr<std::optional<std::optional<std::string>>>> running;
};

Analyzer::VendorCopyDownloads& Analyzer::vendorCopyDownloads() const {
  std::call_once(vendorCopyDownloadsOnce_, [this] { vendorCopyDownloads_ = std::make_shared<VendorCopyDownloads>(); });
  return *vendorCopyDownloads_;
}

// True makes the caller the downloader, who must call endVendorCopyDownload on every way out;
// otherwise those waiting stay until their context ends. False means that an entry for this copy
// exists already, which emplace leaves untouched.
bool Analyzer::beginVendorCopyDownload(const std::string& copy) const {
  auto& d = vendorCopyDownloads();
  std::lock_guard lock(d.mu);
  return d.running.emplace(copy, std::make_shared<std::optional<std::optional<std::string>>>()).second;
}

// Returns the digest, or nothing when the download failed or the context ended; the caller has to
// check the context to tell these two apart.
std::optional<std::string> Analyzer::awaitVendorCopyDownload(const Ctx& ctx, const std::string& copy) const {
  auto& d = vendorCopyDownloads();
  std::unique_lock lock(d.mu);
  auto running = d.running.find(copy);
  // This takes digestsMu_ while holding d.mu. endVendorCopyDownload releases digestsMu_ before it
  // takes d.mu, and must go on doing so, or the two could deadlock.
  if (running == d.running.end()) return vendorCopySha256(copy);  // it ended meanwhile
  auto outcome = running->second;  // kept by whoever waits, after the download forgets it
  // The end of the context does not signal the condition variable, so the wait wakes every 50 ms
  // to look at it. The loop also covers wake-ups meant for other copies.
  while (!outcome->has_value()) {
    if (ctx.err()) return std::nullopt;
    d.ended.wait_for(lock, std::chrono::milliseconds(50));
  }
  return **outcome;
}

// A missing `sha256` reports a failed download: nothing is recorded, and the waiters go on to ask
// for themselves.
void Analyzer::endVendorCopyDownload(const std::string& copy, const std::optional<std::string>& sha256) const {
  // The digest is recorded before the running entry goes, so a waiter that finds no entry any more
  // can still find the digest.
  if (sha256) {
    std::lock_guard lock(digestsMu_);
    vendorCopyDigests_.emplace(copy, *sha256);
  }
  auto& d = vendorCopyDownloads();
  {
    std::lock_guard lock(d.mu);
    auto running = d.running.find(copy);
    if (running == d.running.end()) return;
    *running->second = sha256;
    // With the entry gone, a later beginVendorCopyDownload can start afresh after a failure;
    // current waiters hold their own pointer to the outcome.
    d.running.erase(running);
  }
  // One condition variable serves all copies, so every waiter is woken and checks its own outcome.
  d.ended.notify_all();
}

// Runs before the ladder reaches the archive: reads the coordinates, leaves them for the ladder,
// and starts only those vendor requests whose answers are not known yet. It returns nothing, since
// a failure here merely leaves the work to the ladder.
void Analyzer::lookAheadForJavaArchive(const Ctx& ctx, const std::string& path) const {
  if (!ecosystemsClient_ || !filetypes::IsJavaArtifact(path) || strings::Contains(path, "remote-artifact-")) return;
  // A signature beside the archive may prove it without the vendor; if it
  // does not, the ladder asks in its own time.
  if (fileVerifier_)
    for (const char* suffix : {".ovn.sig", ".ovn.crt", ".ovn.bundle", ".sig", ".crt"})
      if (::access((path + suffix).c_str(), F_OK) == 0) return;
  // The transcript's lines are stored beside the coordinates, so that whoever takes the result
  // gets the messages that belong to it.
  java::Transcript log(diagnostics_->isVerbose());
  auto outcome = java::ExtractMavenCoordinates(path, localMavenRepository(), log);
  // From here on, an empty `complete` means that there is nothing to request, either because the
  // coordinates do not suffice or because the cache has the answers.
  std::optional<MavenCoordinates> complete;
  if (!outcome.error && outcome.coordinates && outcome.coordinates->complete()) complete = outcome.coordinates;
  // With a verdict cache the answers may be known already: only what the
  // ladder will still ask the vendor is started.
  std::string digest;
  // Set when the cache says that the vendor published no signatures, which leaves the copy as the
  // only open question.
  bool copyOnly = false;
  if (complete && verdictCache_) {
    auto digested = fileSha256(path);
    if (digested) digest = *digested;
  }
  if (!digest.empty()) {
    const std::string coordinates = complete->String();
    auto signatures = verdictCache_->lookAhead(
        javaAnswerKey("java signatures", digest, ecosystemsClient_->baseURL(), {coordinates, strings::BaseName(path)}),
        path);
    // Published signatures in the cache settle the matter. Known to be unpublished, they lead to
    // the question about the copy, and if that is answered too, nothing is requested. Without a
    // cached answer about signatures, both questions stay open. The fields must be those the
    // ladder passes to answerKey, in the same order.
    if (signatures.found && signatures.published) complete.reset();
    if (signatures.found && !signatures.published) {
      auto copy = verdictCache_->lookAhead(
          javaAnswerKey("java copy", digest, ecosystemsClient_->baseURL(), {coordinates, remoteFileName(*complete, path)}),
          path);
      if (copy.found) complete.reset();
      copyOnly = true;
    }
  }
  {
    // Stored before the check of `complete`, so failed and incomplete extractions are handed on as
    // well and need not be repeated. `complete` is a copy and stays usable after `outcome` is
    // moved. The digest is empty without a verdict cache or complete coordinates.
    auto& ahead = javaLookahead();
    std::lock_guard lock(ahead.mu);
    ahead.coordinates[path] = JavaLadder::Extraction{std::move(outcome), log.lines(), digest};
  }
  if (!complete) return;
  using Prefetch = remote::EcosystemsProxyClient::Prefetch;
  const std::string copyName = remoteFileName(*complete, path);
  // Another archive in this run may have fetched the same copy already. Then only the signatures
  // are requested, or nothing if those are settled too.
  const bool copyKnown = vendorCopySha256(complete->String() + " " + copyName).has_value();
  if (copyOnly && copyKnown) return;
  ecosystemsClient_->PrefetchMavenLookups(
      ctx, complete->GroupID, complete->ArtifactID, complete->Version, strings::BaseName(path), copyName,
      copyOnly ? Prefetch::CopyOnly : copyKnown ? Prefetch::SignaturesOnly : Prefetch::SignaturesThenCopy);
}

// Hands the entry over once: it is moved out and erased, so a second call for the path returns
// false. On false the output arguments are left as they were.
bool Analyzer::takeLookaheadCoordinates(const std::string& path, java::CoordinatesOutcome& outcome,
                                        std::vector<std::string>& lines, std::string& digest) const {
  auto& ahead = javaLookahead();
  std::lock_guard lock(ahead.mu);
  auto it = ahead.coordinates.find(path);
  if (it == ahead.coordinates.end()) return false;
  outcome = std::move(it->second.outcome);
  lines = std::move(it->second.lines);
  digest = std::move(it->second.digest);
  ahead.coordinates.erase(it);
  return true;
}

// One index serves the whole analyzer and is created when the first archive needs it.
java::LocalRepositoryIndex& Analyzer::localMavenRepository() const {
  std::call_once(localMavenRepositoryOnce_,
                 [this] { localMavenRepository_ = std::make_shared<java::LocalRepositoryIndex>(); });
  return *localMavenRepository_;
}

// A ladder lives for one archive, and so do its remembered digest, missing copy and run failure.
Expected<Result> Analyzer::analyzeJavaArtifact(const Ctx& ctx, const std::string& path) {
  return JavaLadder(*this, ctx, path).analyzeJavaArtifact();
}

JavaLadder::JavaLadder(Analyzer& analyzer, const Ctx& ctx, std::string path)
    : a_(analyzer), ctx_(ctx), path_(std::move(path)) {}

// Signature first, then checksum, then contents. A decided result ends the climb, and a checksum
// mismatch counts as decided, so its archive is not analysed as a ZIP.
Expected<Result> JavaLadder::analyzeJavaArtifact() {
  a_.verbosePrintf("Analyzing Java artifact: {}\n", path_);
  Result r;
  auto decided = handleJavaSignatureVerification(r);
  // Checked before the result: a temporary storage failure concerns the run, not this archive, and
  // must not end up as a mere verification error.
  if (runFailure_) return Fail(runFailure_);
  if (decided) return std::move(*decided);

  std::optional<MavenCoordinates> coordinates;
  auto extracted = extractMavenCoordinates();
  if (!extracted.error) {
    // The URL's coordinates are a fallback for a failed extraction only; they do not fill in
    // incomplete ones.
    coordinates = extracted.coordinates;
  } else if (auto fromURL = extractMavenCoordinatesFromURL()) {
    coordinates = *fromURL;
  }

  // handleJavaSignatureVerification has tried this already when the archive gave complete
  // coordinates. The attempt here also serves coordinates that came from the URL.
  if (coordinates && a_.ecosystemsClient()) {
    a_.verbosePrintf("Attempting checksum verification for {}\n", coordinates->String());
    auto checked = verifyJavaChecksum(*coordinates);
    if (runFailure_) return Fail(runFailure_);
    if (checked) return std::move(*checked);
    a_.verbosePrintf("Checksum verification failed: {}\n", checked.error().message());
  }

  auto zip = a_.analyzeZip(ctx_, path_);
  if (!zip) return zip;
  // Reached without a proof from the vendor, so the coordinates only enrich the ZIP result.
  if (coordinates) enhanceResultWithMavenCoordinates(*zip, *coordinates);
  return zip;
}

// Returns a result when signature or checksum decided the matter, and nothing when the ladder
// should go on. On a verified signature `r` is moved from, so the caller must not use it
// afterwards.
std::optional<Result> JavaLadder::handleJavaSignatureVerification(Result& r) {
  auto [verification, err] = verifyJavaSignature();
  if (err) {
    r.VerificationErrors.push_back(categorizeVerificationError(err, path_));
    a_.verbosePrintf("Java signature verification error: {}\n", err.message());
  }
  if (verification && verification->Verified) return createVerifiedJavaResult(std::move(r), *verification);

  if (a_.ecosystemsClient()) {
    auto extracted = extractMavenCoordinates();
    if (!extracted.error && extracted.coordinates && extracted.coordinates->complete()) {
      a_.verbosePrintf("Signature verification failed, trying checksum verification...\n");
      auto checked = verifyJavaChecksum(*extracted.coordinates);
      if (!checked) {
        r.VerificationErrors.push_back(categorizeVerificationError(checked.error(), path_));
        a_.verbosePrintf("Checksum verification error: {}\n", checked.error().message());
      } else {
        // Zero coverage is a mismatch: the signature errors gathered so far go in front of its
        // own, in the order of the steps. On a match they are left out, since the archive is
        // proven.
        if (checked->VerificationCoverage == 0) {
          std::vector<VerificationError> errors = r.VerificationErrors;
          errors.insert(errors.end(), checked->VerificationErrors.begin(), checked->VerificationErrors.end());
          checked->VerificationErrors = std::move(errors);
        }
        return std::move(*checked);
      }
    } else if (extracted.error) {
      a_.verbosePrintf("Cannot perform checksum verification: {}\n", extracted.error.message());
    } else {
      a_.verbosePrintf("Cannot perform checksum verification: incomplete Maven coordinates\n");
    }
  }
  return std::nullopt;
}

// Local signature files come first, as they need no request. A local failure is not returned but
// leads on to the remote attempt, whose outcome then counts.
std::pair<std::optional<verify::Result>, Error> JavaLadder::verifyJavaSignature() {
  if (const auto& files = a_.fileVerifier()) {
    a_.verbosePrintf("Checking for local Java signature files: {}\n", path_);
    auto [local, localErr] = files->VerifyArtifactSignature(ctx_, path_);
    if (!localErr && local.Verified) {
      a_.verbosePrintf("Local Java signature verification successful\n");
      return {std::move(local), {}};
    }
  }
  if (!a_.ecosystemsClient()) return {std::nullopt, Error::New("no Java signature verification methods available")};

  a_.verbosePrintf("Attempting remote Java signature verification: {}\n", path_);
  auto extracted = extractMavenCoordinates();
  if (extracted.error)
    return {std::nullopt, Error::Wrap(extracted.error, "failed to extract Maven coordinates for remote verification")};
  MavenCoordinates c = *extracted.coordinates;

  // A download's own file has a made-up name; the vendor publishes the
  // signatures under the name the URL gave the artifact.
  std::string fileName = strings::BaseName(path_);
  ArtifactMetadata metadata = a_.metadataSnapshot();
  // A Maven path has at least four parts, as in "acme/core/1.2/core-1.2.jar"; a shorter one cannot
  // name group, artifact, version and file, so the archive's own coordinates stay.
  if (!metadata.MavenURLPath.empty() && strings::Contains(path_, "remote-artifact-") &&
      strings::Split(metadata.MavenURLPath, "/").size() >= 4) {
    c = *java::parseMavenURLPath(metadata.MavenURLPath);
    fileName = strings::BaseName(metadata.MavenURLPath);
    a_.verbosePrintf("Using Maven coordinates from URL path for signature verification: {}\n", c.String());
  }

  // Built after the URL may have replaced coordinates and name, so that the key describes the
  // question really asked.
  const std::string key = answerKey("java signatures", {c.String(), fileName});
  if (auto replayed = replayJavaSignatures(key, c)) return std::move(*replayed);

  auto fetched = getRemoteSignatures(c, fileName);
  // The error returned below is only recorded by the caller; noting it here lets a storage failure
  // stop the analysis.
  if (!fetched) noteRunFailure(fetched.error());
  if (!fetched) return {std::nullopt, Error::Wrap(fetched.error(), "failed to get remote signature files")};
  remote::SignatureFiles& files = *fetched;
  // The downloaded files go on every way out from here.
  struct Cleanup {
    // Refers to `fetched`, which is declared earlier and so outlives this guard.
    remote::SignatureFiles& files;
    ~Cleanup() { remote::CleanupSignatureFiles(files); }
  } cleanup{files};

  if (!files.FoundSignatures || (files.SigPath.empty() && files.BundlePath.empty())) {
    // Every one of the three was a 404: the vendor published none.
    if (!key.empty() && !files.FoundSignatures && files.AllAnswered)
      a_.verdictCache()->storeJavaSignatures(key, JavaSignatureAnswer{});
    return {std::nullopt, Error::New("no signature files found remotely for " + c.String())};
  }
  // A bundle holds signature and certificate together, so both arguments name the same file; it
  // takes precedence over separate files. A signature without its certificate is not enough.
  std::string signature, certificate;
  if (!files.BundlePath.empty()) {
    a_.verbosePrintf("Using remote bundle file: {}\n", files.BundlePath);
    signature = certificate = files.BundlePath;
  } else if (files.CertPath.empty()) {
    return {std::nullopt, Error::New("incomplete signature files retrieved remotely")};
  } else {
    a_.verbosePrintf("Using remote signature and certificate files\n");
    signature = files.SigPath;
    certificate = files.CertPath;
  }

  auto [verification, verifyErr] = a_.verifier()->VerifySignature(ctx_, path_, signature, certificate);
  if (files.FoundSignatures) {
    // Recorded whatever the verification says, since it tells that signatures were found, not that
    // they hold.
    a_.withMetadata([&](ArtifactMetadata& m) {
      m.FoundSignatures = true;
      m.SignatureSource = files.SignatureSource;
    });
    verification.WithDetail("found_signature_files", true).WithDetail("signature_source", files.SignatureSource);
  }
  if (verifyErr) verification.Error = verifyErr;
  // Only a successful verification is stored. A failed one is asked again next time, as its cause
  // may have passed.
  if (!key.empty() && !verifyErr && verification.Verified)
    a_.verdictCache()->storeJavaSignatures(key, {true, verification, files.SignatureSource, !files.BundlePath.empty()});
  return {std::move(verification), verifyErr};
}

// An empty return means that the cache has no answer and the vendor must be asked. Otherwise the
// pair has the form verifyJavaSignature returns, including the error for unpublished signatures.
std::optional<std::pair<std::optional<verify::Result>, Error>> JavaLadder::replayJavaSignatures(
    const std::string& key, const MavenCoordinates& c) {
  if (key.empty()) return std::nullopt;
  auto hit = a_.verdictCache()->javaSignatures(key, path_);
  if (!hit) return std::nullopt;
  // The lines of the cold run's steps, with the cache's in place of the requests.
  a_.verbosePrintf("Fetching signature files for Maven artifact: {}\n", c.String());
  const JavaSignatureAnswer& answer = hit->answer;
  a_.verbosePrint(CacheLine(path_, AnswerText(answer), *hit));
  if (!answer.published)
    return std::pair{std::optional<verify::Result>(), Error::New("no signature files found remotely for " + c.String())};
  if (answer.bundle)
    a_.verbosePrintf("Using remote bundle file: {}\n", "(from the cache)");
  else
    a_.verbosePrintf("Using remote signature and certificate files\n");
  // Sets the same metadata as a fetch would, so later readers see no difference between a cached
  // and a fresh answer.
  a_.withMetadata([&](ArtifactMetadata& m) {
    m.FoundSignatures = true;
    m.SignatureSource = answer.signatureSource;
  });
  return std::pair{std::optional<verify::Result>(answer.verification), Error()};
}

// An empty key means "do not use the cache", and callers test for it before each access. An
// unreadable archive therefore costs only the caching here; verifyJavaChecksum reports the error
// itself.
std::string JavaLadder::answerKey(std::string_view question, std::initializer_list<std::string_view> fields) {
  const auto& cache = a_.verdictCache();
  const auto& client = a_.ecosystemsClient();
  if (!cache || !client) return {};
  auto digest = localDigest();
  if (!digest) return {};
  return javaAnswerKey(question, *digest, client->baseURL(), fields);
}

Expected<remote::SignatureFiles> JavaLadder::getRemoteSignatures(const MavenCoordinates& c,
                                                                 const std::string& fileName) {
  const auto& client = a_.ecosystemsClient();
  if (!client) return Fail(AuthenticationError{"authentication required for remote signature verification"}.toError());
  a_.verbosePrintf("Fetching signature files for Maven artifact: {}\n", c.String());
  auto files = client->FetchMavenSignatures(ctx_, c.GroupID, c.ArtifactID, c.Version, fileName);
  if (!files) return Fail(Error::Wrap(files.error(), "failed to fetch Maven signatures"));
  return files;
}

// Keeps the first such failure; later errors do not replace it. analyzeJavaArtifact reads it after
// each vendor step.
void JavaLadder::noteRunFailure(const Error& err) {
  if (!runFailure_) runFailure_ = temporaryStorageFailureIn(err);
}

// The optional holds the whole outcome, so a failure is remembered too and the file is not read
// again.
Expected<std::string> JavaLadder::localDigest() {
  // The archive does not change during its own analysis: one digest will do.
  if (!localDigest_) localDigest_ = a_.fileSha256(path_);
  return *localDigest_;
}

// Fails only when no comparison could be made. A mismatch is a successful return whose result
// carries the error, which is why callers treat it as decided.
Expected<Result> JavaLadder::verifyJavaChecksum(const MavenCoordinates& c) {
  if (!c.complete()) return Fail("incomplete Maven coordinates for checksum verification");
  auto local = localDigest();
  if (!local) return Fail(ChecksumCalculationError{path_, local.error()}.toError());

  const std::string fileName = remoteFileName(c, path_);
  a_.verbosePrintf("Downloading {} from Orvane repository for checksum comparison...\n", fileName);
  const auto& client = a_.ecosystemsClient();
  if (!client) return Fail(ProxyArtifactDownloadError{c.String(), Error::New("no repository client")}.toError());
  // The ladder may ask twice for the same copy; a 404 answers the second time
  // too. Only a quiet run skips the request, since a verbose one shows it.
  const std::string copyKey = c.String() + " " + fileName;
  if (missingCopyError_ && missingCopy_ == copyKey && !a_.diagnostics()->isVerbose())
    return Fail(ProxyArtifactDownloadError{c.String(), missingCopyError_}.toError());
  const std::string key = answerKey("java copy", {c.String(), fileName});
  if (!key.empty()) {
    if (auto hit = a_.verdictCache()->copy(key, path_)) {
      a_.verbosePrint(CacheLine(path_, AnswerText(hit->answer), *hit));
      if (!hit->answer.published) {
        // Rebuilt with its type, so that a search for ArtifactNotFound works as it does on a fresh
        // answer.
        Error notFound = Error::Typed(remote::ArtifactNotFound{}, hit->answer.notFoundError);
        missingCopy_ = copyKey;
        missingCopyError_ = notFound;
        return Fail(ProxyArtifactDownloadError{c.String(), notFound}.toError());
      }
      return compareDigests(c, *local, hit->answer.remoteDigest);
    }
  }
  // The answer is still stored, because the cache key contains this archive's digest: another
  // archive with the same coordinates has an entry of its own.
  auto knownAlready = [&](const std::string& known) {
    a_.verbosePrintf("The copy's digest is known from its download earlier in this run\n");
    if (!key.empty()) a_.verdictCache()->storeCopy(key, {true, {}, known}, *local == known);
    return compareDigests(c, *local, known);
  };
  if (auto known = a_.vendorCopySha256(copyKey)) return knownAlready(*known);
  // One download of the copy per run, however many archives holding the
  // JAR reach it at once: the others wait for its digest.
  const bool mine = a_.beginVendorCopyDownload(copyKey);
  if (!mine) {
    auto known = a_.awaitVendorCopyDownload(ctx_, copyKey);
    // Checked before `known`, because an ended context also gives an empty digest and would
    // otherwise look like a failed download.
    if (Error e = ctx_.err()) return Fail(e);
    if (known) return knownAlready(*known);
    // That download failed: this one asks for itself (a "not published"
    // answer is the run's already, and is given at once).
  }
  // The destructor reports the end on every return below, with an empty digest on failure, so that
  // waiters are released. With `mine` false it does nothing, since the entry may belong to another
  // thread's download.
  struct EndDownload {
    const Analyzer& a;
    const std::string& copy;
    bool mine;
    std::optional<std::string> digest;
    ~EndDownload() {
      if (mine) a.endVendorCopyDownload(copy, digest);
    }
  } ended{a_, copyKey, mine, std::nullopt};
  auto copy = client->FetchMavenArtifact(ctx_, c.GroupID, c.ArtifactID, c.Version, fileName);
  if (!copy) {
    noteRunFailure(copy.error());
    // Only "not published" is remembered, for this ladder and in the cache; other errors may be
    // passing ones.
    if (copy.error().find<remote::ArtifactNotFound>()) {
      missingCopy_ = copyKey;
      missingCopyError_ = copy.error();
      if (!key.empty()) a_.verdictCache()->storeCopy(key, {false, copy.error().message(), {}}, false);
    }
    return Fail(ProxyArtifactDownloadError{c.String(), copy.error()}.toError());
  }
  // The copy's directory goes on every way out (with the record).
  copy->directory.onRemovalFailure(
      [this](const Error& e) { a_.diagnostics()->warn("Failed to remove temp directory: " + e.message() + "\n"); });

  auto remote = fileDigest(copy->path);
  if (!remote) return Fail(ChecksumCalculationError{copy->path, remote.error()}.toError());
  // Set only once the copy has been hashed, so waiters do not receive a digest for a broken
  // download.
  ended.digest = *remote;
  if (!key.empty()) a_.verdictCache()->storeCopy(key, {true, {}, *remote}, *local == *remote);
  return compareDigests(c, *local, *remote);
}

// Compares the digests as text, so those given to rememberSha256 must be written the way
// CalculateChecksum writes them.
Expected<Result> JavaLadder::compareDigests(const MavenCoordinates& c, const std::string& local,
                                            const std::string& remote) {
  const bool match = local == remote;
  if (match)
    a_.verbosePrintf("✓ Checksums match! Local and Orvane repository versions are identical\n");
  else
    a_.verbosePrintf("✗ Checksum mismatch:\n  Local:  {}\n  Remote: {}\n", shortDigest(local), shortDigest(remote));
  return createChecksumVerifiedJavaResult(c, match, local, remote);
}

Result JavaLadder::createVerifiedJavaResult(Result r, const verify::Result& verification) {
  r.VerificationCoverage = 100;
  r.Details = "Fully verified by Orvane (signature verified)";
  r.PrimaryMethod = vocab::kPrimarySignature;
  // Details hold values of several types, so the type is checked before the string is read. A
  // verification without this detail, or with another value, is reported as local.
  auto source = verification.Details.find("signature_source");
  bool remoteSource = source != verification.Details.end() && std::holds_alternative<std::string>(source->second) &&
                      std::get<std::string>(source->second) == vocab::kRemote;
  r.VerificationMethods.push_back({vocab::kMethodSignature, remoteSource ? vocab::kRemote : vocab::kLocal, path_,
                                   "Java artifact signature verified"});
  auto extracted = extractMavenCoordinates();
  if (!extracted.error && extracted.coordinates) r.Details += "\nMaven artifact: " + extracted.coordinates->String();
  return r;
}

// A mismatch sets no coverage and no primary method, only an error. Coordinates and the local
// archive's digest are filled in either way.
Result JavaLadder::createChecksumVerifiedJavaResult(const MavenCoordinates& c, bool match, const std::string& local,
                                                    const std::string& remote) {
  Result r;
  if (match) {
    r.VerificationCoverage = 100;
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    r.Details = std::string("Verified via ") + kChecksumAlgorithm + " checksum comparison with Orvane repository";
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    r.PrimaryMethod = vocab::kPrimaryChecksum;
    r.VerificationMethods.push_back(
        {vocab::kMethodChecksum, vocab::kRemote, path_, "Checksum matched with Orvane repository"});
  } else {
    r.Details = "Checksum mismatch with Orvane repository";
    r.VerificationErrors.push_back(
        categorizeVerificationError(ChecksumMismatchError{local, remote, kChecksumAlgorithm, path_}.toError(), path_));
  }
  r.Coordinates = c.String();
  r.Details += "\nMaven artifact: " + c.String();
  r.SHA256 = local;
  return r;
}

}  // namespace tessary::analyzer
