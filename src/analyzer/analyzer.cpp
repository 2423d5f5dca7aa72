#include "analyzer/analyzer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "analyzer/cached_verifier.h"
#include "analyzer/worker_pool.h"
#include "filetypes/filetypes.h"
#include "platform/errno.h"
#include "platform/strings.h"
#include "platform/terminal.h"
#include "progress/progress.h"
#include "remote/remote.h"
#include "verify/verifier.h"

namespace tessary::analyzer {
namespace {

// The metadata record of the Analyze call running on this thread. Analyze
// pushes its own record and restores the caller's when it returns, so a
// nested analysis does not end the metadata of the input containing it.
thread_local ArtifactMetadata* tlsMetadata = nullptr;

class MetadataScope {
public:
  // The initialiser saves the caller's record before the body replaces the pointer. Scopes must
  // end in reverse order on the thread that opened them, which holds as long as they are plain
  // locals.
  MetadataScope() : previous_(tlsMetadata) { tlsMetadata = &own_; }
  ~MetadataScope() { tlsMetadata = previous_; }
  MetadataScope(const MetadataScope&) = delete;
  MetadataScope& operator=(const MetadataScope&) = delete;

private:
  ArtifactMetadata own_;
  ArtifactMetadata* previous_;
};

// Stops the spinner on every way out of Analyze.
class ProgressScope {
public:
  // The pointer is borrowed and may be null when no progress display is set; both ends then do
  // nothing.
  ProgressScope(progress::Progress* p, const std::string& task) : p_(p) {
    if (p_) p_->Start(task);
  }
  ~ProgressScope() {
    if (p_) p_->Stop();
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

private:
  progress::Progress* p_;
};

}  // namespace

Error notSupportedYet(const std::string& kind) {
  return Error::New(kind + " analysis is not supported yet");
}

// A null argument keeps the Diagnostics made by the constructor, because verbosePrint dereferences
// the pointer without a test.
Option WithDiagnostics(std::shared_ptr<Diagnostics> diagnostics) {
  return [d = std::move(diagnostics)](Analyzer& a) {
    if (d) a.diagnostics_ = d;
  };
}
Option WithRemoteTimeout(Duration d) {
  return [d](Analyzer& a) { a.remoteTimeout_ = d; };
}
// Zero or a negative duration means no limit. The limit is applied anew by each Analyze call,
// nested ones included.
Option WithAnalysisTimeout(Duration d) {
  return [d](Analyzer& a) { a.analysisTimeout_ = d; };
}
Option WithImagePullTimeout(Duration d) {
  return [d](Analyzer& a) { a.imagePullTimeout_ = d; };
}
Option WithVerifier(std::shared_ptr<verify::Verifier> v) {
  return [v = std::move(v)](Analyzer& a) { a.verifier_ = v; };
}
Option WithEcosystemsClient(std::shared_ptr<remote::EcosystemsProxyClient> c) {
  return [c = std::move(c)](Analyzer& a) { a.ecosystemsClient_ = c; };
}
// Null is accepted and means no progress display; the uses here test for it.
Option WithProgress(std::shared_ptr<progress::Progress> p) {
  return [p = std::move(p)](Analyzer& a) { a.progress_ = p; };
}

Option WithVerdictCache(std::shared_ptr<VerdictCache> cache) {
  return [c = std::move(cache)](Analyzer& a) { a.verdictCache_ = c; };
}

// A null executor is ignored, and NewAnalyzer then creates one with the default thread count.
Option WithExecutor(std::shared_ptr<Executor> executor) {
  return [e = std::move(executor)](Analyzer& a) {
    if (e) a.executor_ = e;
  };
}

Option WithBudgets(RunBudgets budgets) {
  return [budgets](Analyzer& a) { a.budgets_ = budgets; };
}

Analyzer::Analyzer() : diagnostics_(std::make_shared<Diagnostics>()), verifier_(verify::NewVerifier()) {}

std::shared_ptr<Analyzer> Analyzer::NewAnalyzer(const std::vector<Option>& options) {
  std::shared_ptr<Analyzer> a(new Analyzer());
  for (const auto& o : options) o(*a);
  if (!a->executor_) a->executor_ = std::make_shared<Executor>(Executor::DefaultThreads());
  a->extractionBudget_ = std::make_shared<ByteBudget>("extraction budget", a->budgets_.extractedBytes,
                                                      "--max-extracted-bytes or TESSARY_MAX_EXTRACTED_BYTES");
  if (a->verdictCache_ && a->verifier_)
    a->verifier_ = NewCachedVerifier(a->verifier_, a->verdictCache_, a->diagnostics_);
  a->fileVerifier_ = verify::NewFileVerifier(a->verifier_, a->diagnostics_);
  if (a->progress_) progress::InstallLineWriter(*a->diagnostics_, a->progress_);
  return a;
}

void Analyzer::verbosePrint(const std::string& text) const {
  // Returning early also spares the sanitising when nothing would be printed.
  if (!diagnostics_->isVerbose()) return;
  // Diagnostics quote names taken from archives: keep them from driving the terminal.
  diagnostics_->verbose(terminal::SanitizeLines(text));
}

void Analyzer::progressUpdate(const std::string& task) const {
  if (progress_) progress_->Update(task);
}

// Calls fn with mu_ held, so fn should be short. On a thread with no analysis running, fn is not
// called at all; a caller that needs to know sets a flag inside it, as analyzeRemoteArtifact does.
void Analyzer::withMetadata(const std::function<void(ArtifactMetadata&)>& fn) const {
  std::lock_guard lock(mu_);
  if (tlsMetadata) fn(*tlsMetadata);
}

// Copies the record under the lock; without a running analysis on this thread the result is a
// default record.
ArtifactMetadata Analyzer::metadataSnapshot() const {
  ArtifactMetadata copy;
  withMetadata([&](ArtifactMetadata& m) { copy = m; });
  return copy;
}

// Decides by spelling alone, without looking at the disk. "org/app:1.2" and "app:1.2" are images,
// while "app" and "dir/app.jar" are not.
bool isImageReference(const std::string& input) {
  if (strings::HasPrefix(input, "docker-archive:") || strings::HasPrefix(input, "tar:")) return true;
  auto parts = strings::Split(input, "/");
  if (parts.size() > 1) {
    // Only the last segment counts, so a scheme or port further left does not make an image:
    // "host:5000/app" ends in "app" and gives false.
    const auto& last = parts.back();
    return strings::Contains(last, ":") || strings::Contains(last, "@sha256:");
  }
  if (strings::Contains(input, ":")) {
    // "C:\app.jar" has no forward slash and gets here with a colon at index 1 and a backslash at
    // index 2, so it stays a local path.
    bool drivePath = input.size() >= 3 && input[1] == ':' && (input[2] == '\\' || input[2] == '/');
    return !drivePath;
  }
  return false;
}

namespace {

// An analysis whose context ended while it ran gathered only part of what it
// would have: whatever it found, it answers with why it was stopped.
Expected<Result> unlessEnded(const Ctx& ctx, Expected<Result> out) {
  // A failure keeps its own text; only a success is replaced when the context has ended.
  if (!out) return out;
  if (Error e = ctx.err()) return Fail(e);
  return out;
}

// Descriptors that ran out anywhere while `path` was analysed (a file, a
// pipe to cosign, a connection to the vendor) cost that part its evidence or
// its place in the report, whoever met the failure and however it was
// handled: the analysis then fails as a whole, naming the limit.
Expected<Result> unlessDescriptorsRanOut(uint64_t mark, Expected<Result> out) {
  if (!out && DescriptorShortageIn(out.error())) return out;
  if (int code = DescriptorShortageSince(mark)) return Fail(DescriptorShortageError(code));
  return out;
}

}  // namespace

Expected<Result> Analyzer::Analyze(const Ctx& ctx, const std::string& path) {
  const int depth = Executor::currentDepth();
  // The workers start with the first input, so that a run which cannot have
  // them fails at once instead of losing nested archives later on.
  if (depth == 0) {
    TRY_STATUS(executor_->start());
    const uint64_t mark = DescriptorShortageMark();
    return unlessDescriptorsRanOut(mark, analyzeWithinTimeLimit(ctx, path));
  }
  return analyzeWithinTimeLimit(ctx, path);
}

Expected<Result> Analyzer::analyzeWithinTimeLimit(const Ctx& ctx, const std::string& path) {
  const int depth = Executor::currentDepth();
  if (depth > kMaxNestingDepth) {
    verbosePrintf("Warning: Skipping nested archive {} levels deep (limit {}): {}\n", depth, kMaxNestingDepth, path);
    return Fail(nestingTooDeep(depth));
  }
  if (analysisTimeout_ > Duration::zero()) {
    Ctx limited = ctx.withTimeout(analysisTimeout_);
    CancelGuard guard(limited);
    return unlessEnded(limited, analyzeUnderLimit(limited, path));
  }
  return unlessEnded(ctx, analyzeUnderLimit(ctx, path));
}

Expected<Result> Analyzer::analyzeUnderLimit(const Ctx& ctx, const std::string& path) {
  MetadataScope metadata;
  if (path.empty()) return Fail("path cannot be empty");

  ProgressScope spinner(progress_.get(), "Analyzing " + strings::BaseName(remote::RedactReference(path)));

  if (isImageReference(path)) {
    verbosePrintf("Analyzing as OCI container image: {}\n", remote::RedactReference(path));
    progressUpdate("Analyzing container image layers");
    return analyzeImage(ctx, path);
  }
  if (remote::IsRemoteArtifactReference(path)) return analyzeRemoteArtifact(ctx, path);
  return analyzeLocalPath(ctx, path);
}

namespace {

// Returns what follows "/maven2/" in a JAR's reference: "host/maven2/org/x/a-1.jar" gives
// "org/x/a-1.jar". A reference where the marker is absent or occurs twice does not split into two
// parts and gives an empty string.
std::string extractMavenPath(const std::string& reference) {
  if (!strings::Contains(reference, "maven2") || !strings::HasSuffix(strings::ToLower(reference), ".jar")) return {};
  auto parts = strings::Split(reference, "/maven2/");
  return parts.size() == 2 ? parts[1] : std::string{};
}

}  // namespace

Expected<Result> Analyzer::analyzeRemoteArtifact(const Ctx& ctx, const std::string& reference) {
  verbosePrintf("Analyzing as remote artifact: {}\n", remote::RedactReference(reference));
  progressUpdate("Downloading remote artifact");

  auto fetched = remote::FetchArtifact(ctx, reference, *diagnostics_, remoteTimeout_, budgets_.downloadBytes);
  if (!fetched) return Fail(Error::Wrap(fetched.error(), "failed to fetch remote artifact"));
  withMetadata([&](ArtifactMetadata& m) { m.OriginalURL = fetched->originalReference; });

  // The download goes with `fetched`, on every way out.
  fetched->dir.onRemovalFailure(
      [this](const Error& e) { verbosePrintf("Warning: Failed to remove temporary file: {}\n", e.message()); });

  if (auto mavenPath = extractMavenPath(reference); !mavenPath.empty()) {
    bool recorded = false;
    withMetadata([&](ArtifactMetadata& m) {
      m.MavenURLPath = mavenPath;
      recorded = true;
    });
    if (recorded) verbosePrintf("Setting Maven coordinates from URL: {}\n", mavenPath);
  }

  // The kind comes from the path alone, never from a query or fragment.
  auto kind = filetypes::GuessArtifactType(remote::ReferenceWithoutQuery(reference));
  if (!kind) return Fail(Error::Wrap(kind.error(), "failed to determine artifact type"));
  auto out = analyzeByKind(ctx, fetched->path(), *kind);
  if (!out) return Fail(Error::Wrap(out.error(), "failed to analyze artifact"));
  // The download is gone once the run ends and its name is random: the
  // evidence is shown for the reference the user gave, so that two runs
  // over the same reference report the same.
  const std::string shown = remote::RedactReference(reference);
  for (auto& m : out->VerificationMethods)
    if (m.Path == fetched->path()) m.Path = shown;
  return out;
}

// The one dispatch by kind. No default: the compiler names a kind added to
// ArtifactKind and not handled here.
Expected<Result> Analyzer::analyzeByKind(const Ctx& ctx, const std::string& path, filetypes::ArtifactKind kind) {
  using filetypes::ArtifactKind;
  switch (kind) {
    case ArtifactKind::Zip:
      progressUpdate("Analyzing ZIP archive");
      return analyzeZip(ctx, path);
    case ArtifactKind::Tar:
      progressUpdate("Analyzing TAR archive");
      return analyzeTar(ctx, path);
    case ArtifactKind::Java:
      progressUpdate("Analyzing Java artifact");
      return analyzeJavaArtifact(ctx, path);
    case ArtifactKind::PythonWheel:
      progressUpdate("Analyzing Python wheel");
      return analyzePythonWheel(ctx, path);
    case ArtifactKind::Apk:
      progressUpdate("Analyzing APK package");
      return analyzeApk(ctx, path);
  }
  // Every case above returns, so only a value outside the enumerators gets here.
  return Fail("unknown artifact kind " + std::to_string(static_cast<int>(kind)));
}

Expected<Result> Analyzer::analyzeLocalPath(const Ctx& ctx, const std::string& path) {
  // stat follows symbolic links, so a link to a directory is analysed as a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the messages may change errno.
    int err = errno;
    if (err == EACCES || err == EPERM) return Fail("permission denied: Cannot read " + path + " - Check file permissions");
    if (err == ENOENT || err == ENOTDIR || err == EINVAL) return Fail("file not found: " + path);
    return Fail(Error::Wrap(SystemError("stat", path, err), "failed to access path " + path));
  }
  // Directories leave before the signature step, which applies to single files.
  if (S_ISDIR(st.st_mode)) return analyzeDirectory(ctx, path);

  Result result;
  result.Details = "No verification detected";
  performSignatureVerification(ctx, path, result);
  // Full coverage ends the analysis without opening the file; anything less is handed on to be
  // merged with what the contents show.
  if (result.VerificationCoverage == 100) {
    verbosePrintf("Signature verification successful, considering artifact fully built from source\n");
    return result;
  }
  return analyzeLocalArtifact(ctx, path, result);
}

Expected<Result> Analyzer::analyzeLocalArtifact(const Ctx& ctx, const std::string& path, const Result& signatureResult) {
  // Lower-cased for matching only, so "APP.JAR" is recognised; the file is still opened by its
  // original path.
  std::string name = strings::ToLower(strings::BaseName(path));
  auto kind = filetypes::LocalArtifactKind(name);
  if (!kind) return tryAnalyzeAsOCITarball(ctx, path, name);
  auto out = analyzeByKind(ctx, path, *kind);
  if (!out) return out;
  // Merging needs a successful analysis; an error has already been returned as it is.
  return mergeVerificationMethods(signatureResult, std::move(*out));
}

Expected<Result> Analyzer::tryAnalyzeAsOCITarball(const Ctx& ctx, const std::string& path,
                                                   const std::string& lowerName) {
  verbosePrintf("Trying to analyze as OCI container image tarball: {}\n", path);
  // Calls analyzeImage directly rather than Analyze, so the attempt stays within this input's
  // metadata record, depth and time limit.
  auto image = analyzeImage(ctx, "docker-archive:" + path);
  if (image) return image;
  verbosePrintf("Unsupported file type: {}\n", lowerName);
  return Fail("unsupported file type '" + filetypes::Extension(lowerName) +
              "'. Supported: .jar, .war, .ear, .whl, .tar, .tar.gz, .zip, .apk, or container images");
}

}  // namespace tessary::analyzer
