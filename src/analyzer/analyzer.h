#pragma once
// The Analyzer: the one object that analyses inputs. It holds the shared
// collaborators and time limits and routes each input to the analysis of its
// kind; nested analyses come back to Analyze, also from worker threads.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "analyzer/result.h"
#include "filetypes/filetypes.h"
#include "platform/budget.h"
#include "platform/context.h"
#include "platform/diagnostics.h"
#include "platform/duration.h"
#include "platform/error.h"

namespace tessary::verify {
class Verifier;
class FileVerifier;
}  // namespace tessary::verify
namespace tessary::remote {
class EcosystemsProxyClient;
}
namespace tessary::progress {
class Progress;
}
namespace tessary::java {
class LocalRepositoryIndex;
struct CoordinatesOutcome;
}

namespace tessary {
class Executor;
}  // namespace tessary

namespace tessary::analyzer {

class Analyzer;
class VerdictCache;
using Option = std::function<void(Analyzer&)>;

// The run's diagnostics sink (verbose flag included); the default is a sink
// of its own with verbose off.
Option WithDiagnostics(std::shared_ptr<Diagnostics> diagnostics);
Option WithRemoteTimeout(Duration d);
Option WithAnalysisTimeout(Duration d);
Option WithImagePullTimeout(Duration d);
Option WithVerifier(std::shared_ptr<verify::Verifier> v);
Option WithEcosystemsClient(std::shared_ptr<remote::EcosystemsProxyClient> c);
Option WithProgress(std::shared_ptr<progress::Progress> p);
// The executor nested analyses run on (the default: Executor::DefaultThreads()
// threads, started by the first analysis).
Option WithExecutor(std::shared_ptr<Executor> executor);
// The verdict cache the vendor's and cosign's answers are kept in (none: every
// run asks again). Its verifier answers verified signatures from it too.
Option WithVerdictCache(std::shared_ptr<VerdictCache> cache);

// The byte budgets of one run (0: no limit). Past one, the analysis ends with
// an error naming it and its setting, never with a partial result.
struct RunBudgets {
  uint64_t extractedBytes = uint64_t{64} << 30;  // written by all extractions together
  uint64_t tarEntryBytes = uint64_t{10} << 30;   // one TAR entry copied out
  uint64_t downloadBytes = uint64_t{20} << 30;   // one remote download
  uint64_t signatureBytes = uint64_t{1} << 20;   // one signature file, certificate or bundle from the vendor
};
Option WithBudgets(RunBudgets budgets);

// Whether an input names a container image rather than a file.
bool isImageReference(const std::string& input);

class Analyzer {
public:
  // Defaults, then the options in order, then the file verifier. Never fails.
  static std::shared_ptr<Analyzer> NewAnalyzer(const std::vector<Option>& options = {});

  // Analyses one path or reference; safe to call concurrently.
  Expected<Result> Analyze(const Ctx& ctx, const std::string& path);

  // A verbose line through the diagnostics sink (so through the spinner when
  // there is one), with control characters of quoted names made harmless;
  // nothing unless verbose.
  template <class... Args>
  void verbosePrintf(fmt::format_string<Args...> format, Args&&... args) const {
    if (!diagnostics_->isVerbose()) return;
    verbosePrint(fmt::format(format, std::forward<Args>(args)...));
  }
  void verbosePrint(const std::string& text) const;

  // The sink every analysis prints its diagnostics through (never null).
  const std::shared_ptr<Diagnostics>& diagnostics() const { return diagnostics_; }
  Duration remoteTimeout() const { return remoteTimeout_; }
  Duration analysisTimeout() const { return analysisTimeout_; }
  Duration imagePullTimeout() const { return imagePullTimeout_; }
  int maxWorkers() const { return maxWorkers_; }
  // The run's one executor, shared by every worker pool.
  Executor& executor() const { return *executor_; }
  const std::shared_ptr<verify::Verifier>& verifier() const { return verifier_; }
  const std::shared_ptr<verify::FileVerifier>& fileVerifier() const { return fileVerifier_; }
  const std::shared_ptr<remote::EcosystemsProxyClient>& ecosystemsClient() const { return ecosystemsClient_; }
  const std::shared_ptr<progress::Progress>& progress() const { return progress_; }
  // The verdict cache; null when the run keeps none.
  const std::shared_ptr<VerdictCache>& verdictCache() const { return verdictCache_; }
  const RunBudgets& budgets() const { return budgets_; }
  // The total every extraction of this analyzer's runs charges (thread-safe).
  ByteBudget& extractionBudget() const { return *extractionBudget_; }

  // The metadata of the analysis running on this thread (each Analyze call has
  // its own record, so nested and concurrent analyses never see each other's
  // origin or signature source). `fn` runs under the analyzer's lock; it is
  // not called when no analysis is running on this thread.
  void withMetadata(const std::function<void(ArtifactMetadata&)>& fn) const;
  ArtifactMetadata metadataSnapshot() const;

  // Reporter helpers that do nothing without a reporter.
  void progressUpdate(const std::string& task) const;

  // The local Maven repository, walked at most once by this analyzer (so
  // once per run) however many Java archives ask it.
  java::LocalRepositoryIndex& localMavenRepository() const;

  // Starts the vendor lookups a Java archive's ladder will make, as soon as
  // the archive is on disk and long before a worker reaches it; its
  // coordinates are read once, here, and handed to the ladder.
  void lookAheadForJavaArchive(const Ctx& ctx, const std::string& path) const;
  // The coordinates read ahead for `path` and their verbose lines, taken
  // once; false when none were read.
  bool takeLookaheadCoordinates(const std::string& path, java::CoordinatesOutcome& outcome,
                                std::vector<std::string>& lines, std::string& digest) const;
  struct JavaLookahead;
  JavaLookahead& javaLookahead() const;

  // The SHA-256 (lower-case hex) of a local file: of a file this run
  // extracted, the one computed while it was written; of any other, read.
  Expected<std::string> fileSha256(const std::string& path) const;
  // What an extraction computed for the file it wrote at `path`, until the
  // file is removed again.
  void rememberSha256(const std::string& path, std::string sha256) const;
  void forgetSha256(const std::string& path) const;
  // The SHA-256 of the vendor's copy named `copy` (coordinates and file
  // name), once this run has downloaded it: a JAR found again compares with
  // it instead of downloading the copy again.
  std::optional<std::string> vendorCopySha256(const std::string& copy) const;
  // Who downloads the copy named `copy` in this run: the first to ask
  // (true); whoever asks while that download runs waits for the digest it
  // gives (nothing when it failed, or when `ctx` ended first). The one who
  // downloads ends it with the digest, which is then remembered as above.
  bool beginVendorCopyDownload(const std::string& copy) const;
  std::optional<std::string> awaitVendorCopyDownload(const Ctx& ctx, const std::string& copy) const;
  void endVendorCopyDownload(const std::string& copy, const std::optional<std::string>& sha256) const;

private:
  friend Option WithDiagnostics(std::shared_ptr<Diagnostics>);
  friend Option WithRemoteTimeout(Duration);
  friend Option WithAnalysisTimeout(Duration);
  friend Option WithImagePullTimeout(Duration);
  friend Option WithVerifier(std::shared_ptr<verify::Verifier>);
  friend Option WithEcosystemsClient(std::shared_ptr<remote::EcosystemsProxyClient>);
  friend Option WithProgress(std::shared_ptr<progress::Progress>);
  friend Option WithExecutor(std::shared_ptr<Executor>);
  friend Option WithBudgets(RunBudgets);
  friend Option WithVerdictCache(std::shared_ptr<VerdictCache>);

  Analyzer();

  // The nesting check and the analysis time limit around analyzeUnderLimit.
  Expected<Result> analyzeWithinTimeLimit(const Ctx& ctx, const std::string& path);
  Expected<Result> analyzeUnderLimit(const Ctx& ctx, const std::string& path);
  Expected<Result> analyzeRemoteArtifact(const Ctx& ctx, const std::string& reference);
  Expected<Result> analyzeByKind(const Ctx& ctx, const std::string& path, filetypes::ArtifactKind kind);
  Expected<Result> analyzeLocalPath(const Ctx& ctx, const std::string& path);
  Expected<Result> analyzeLocalArtifact(const Ctx& ctx, const std::string& path, const Result& signatureResult);
  Expected<Result> tryAnalyzeAsOCITarball(const Ctx& ctx, const std::string& path, const std::string& lowerName);

public:
  // Analyses by kind, each in a file of its own.
  Expected<Result> analyzeImage(const Ctx& ctx, const std::string& reference);
  Expected<Result> analyzeDirectory(const Ctx& ctx, const std::string& path);
  Expected<Result> analyzeZip(const Ctx& ctx, const std::string& path);
  Expected<Result> analyzeTar(const Ctx& ctx, const std::string& path);
  Expected<Result> analyzeJavaArtifact(const Ctx& ctx, const std::string& path);
  Expected<Result> analyzeApk(const Ctx& ctx, const std::string& path);
  Expected<Result> analyzePythonWheel(const Ctx& ctx, const std::string& path);

  // The signature step every local file passes first; records its evidence
  // in `result` and never fails.
  void performSignatureVerification(const Ctx& ctx, const std::string& path, Result& result);
  // The signature step's evidence merged with the analysis by kind.
  Result mergeVerificationMethods(const Result& signatureResult, Result analysisResult) const;

private:
  std::shared_ptr<Diagnostics> diagnostics_;
  std::shared_ptr<verify::Verifier> verifier_;
  std::shared_ptr<verify::FileVerifier> fileVerifier_;
  std::shared_ptr<remote::EcosystemsProxyClient> ecosystemsClient_;
  std::shared_ptr<progress::Progress> progress_;
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<VerdictCache> verdictCache_;
  mutable std::mutex mu_;
  Duration remoteTimeout_ = std::chrono::minutes(5);
  Duration analysisTimeout_ = std::chrono::minutes(30);
  Duration imagePullTimeout_ = std::chrono::minutes(10);
  int maxWorkers_ = 3;
  RunBudgets budgets_;
  std::shared_ptr<ByteBudget> extractionBudget_;
  mutable std::once_flag localMavenRepositoryOnce_;
  mutable std::shared_ptr<java::LocalRepositoryIndex> localMavenRepository_;
  mutable std::mutex digestsMu_;
  mutable std::unordered_map<std::string, std::string> extractedDigests_;
  mutable std::unordered_map<std::string, std::string> vendorCopyDigests_;
  struct VendorCopyDownloads;
  mutable std::once_flag vendorCopyDownloadsOnce_;
  mutable std::shared_ptr<VendorCopyDownloads> vendorCopyDownloads_;
  VendorCopyDownloads& vendorCopyDownloads() const;
  mutable std::once_flag javaLookaheadOnce_;
  mutable std::shared_ptr<JavaLookahead> javaLookahead_;
};

// Names the analysis that a later version will support.
Error notSupportedYet(const std::string& kind);

}  // namespace tessary::analyzer
