// Layer extraction and scanning. Each layer is unpacked by the external tar
// (its own five-minute limit, C locale so its messages can be matched) into
// layer-<n> below a fresh private root, then walked in name order without
// following links: regular files named like archives go back to Analyze,
// Python environments are collected and analysed after the last layer,
// against the vendor's APK SBOM database of the unpacked image. A layer whose
// analysis the layer cache holds is not read: its archives' results and its
// environments come from there (the environments are still judged against
// the whole image, so every layer is unpacked when there are any).

#include "analyzer/image_layers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include "analyzer/archive_support.h"
#include "analyzer/layer_cache.h"
#include "analyzer/result.h"
#include "analyzer/verdict_cache.h"
#include "analyzer/worker_pool.h"
#include "filetypes/filetypes.h"
#include "platform/directory_listing.h"
#include "platform/duration.h"
#include "platform/errno.h"
#include "platform/fd.h"
#include "platform/layered_tree.h"
#include "platform/message_digest.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/tempfs.h"
#include "python/environment.h"
#include "sbom/apk_database.h"
#include "platform/gcc_string_warnings.h"

extern char** environ;

namespace tessary::analyzer {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr size_t kCopyBuffer = 4u << 20;
constexpr int kAttempts = 3;
constexpr auto kTarTimeLimit = std::chrono::minutes(5);
constexpr auto kProgressInterval = std::chrono::seconds(5);
constexpr std::string_view kWhiteoutPrefix = ".wh.";

double megabytes(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// This process's environment with LC_ALL=C, so tar's messages are the
// untranslated ones that the refusal rules match.
std::vector<std::string> tarEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (!strings::HasPrefix(entry, "LC_ALL=")) env.push_back(std::move(entry));
  }
  env.push_back("LC_ALL=C");
  return env;
}

// What a failed tar run still counts as: device nodes it may not create, or
// (besides) members it refused one by one; anything else fails the attempt.
enum class TarOutcome { Unpacked, DevicesSkipped, MembersRefused, Failed };

TarOutcome judgeTar(const ProcessResult& run, std::string& refusals) {
  if (run.ok()) return TarOutcome::Unpacked;
  const auto* exit = run.error.find<ExitError>();
  if (!exit || exit->exitCode < 0) return TarOutcome::Failed;  // killed: time limit or interruption
  const std::string& err = run.output.err;
  if (strings::Contains(err, "dev/") && strings::Contains(err, "Operation not permitted"))
    return TarOutcome::DevicesSkipped;
  return onlyMemberRefusals(err, refusals) ? TarOutcome::MembersRefused : TarOutcome::Failed;
}

class LayerExtractor {
public:
  LayerExtractor(const Analyzer& a, const Ctx& ctx) : a_(a), ctx_(ctx) {}

  // With `digestTar`, the digest of the tar stream the last successful
  // attempt unpacked is kept for uncompressedDigest().
  Status extract(const image::Layer& layer, const std::string& dir, bool digestTar = false) {
    digestTar_ = digestTar;
    uncompressedDigest_.clear();
    if (streamsLayer(layer.size()) && stream(layer, dir)) return {};
    if (budgetError_) return Fail(budgetError_);
    return viaTemporaryFile(layer, dir);
  }
  // "sha256:<hex>", or "" when it was not asked for or could not be had.
  const std::string& uncompressedDigest() const { return uncompressedDigest_; }

private:
  ProcessResult runTar(const std::string& input, const std::string& dir, std::function<Status(int)> feeder) {
    ProcessOptions opts;
    opts.captureStdout = false;
    opts.environment = tarEnvironment();
    opts.stdinFeeder = std::move(feeder);
    opts.stdinChannel = StdinChannel::Socket;
    // tar has a five-minute limit of its own, and it also ends with the
    // analysis (its time limit, Ctrl-C), so no unpacking outlives it.
    Ctx tarCtx = ctx_.withTimeout(kTarTimeLimit);
    CancelGuard release(tarCtx);
    return RunProcess(tarCtx, {"tar", "-xf", input, "-C", dir, "--no-same-owner"}, opts);
  }

  // Tells the verdict on a failed run; returns true when it counts as unpacked.
  bool accept(const ProcessResult& run, const char* deviceWarning) {
    std::string refusals;
    switch (judgeTar(run, refusals)) {
      case TarOutcome::Unpacked:
        return true;
      case TarOutcome::DevicesSkipped:
        a_.verbosePrintf("{}", deviceWarning);
        return true;
      case TarOutcome::MembersRefused:
        a_.verbosePrintf("Warning: tar refused some members of the layer, unpacked the rest:\n{}", refusals);
        return true;
      case TarOutcome::Failed:
        return false;
    }
    return false;
  }

  // Counts a layer's bytes against the run's extraction budget as they reach
  // tar (a layer is unpacked to about its own size). An attempt that fails
  // for another reason gives its bytes back, since a retry counts them anew.
  Status charge(uint64_t n, uint64_t& charged) {
    charged += n;
    auto c = a_.extractionBudget().charge(n);
    if (!c) budgetError_ = temporaryStorageFailure(c.error());
    return c;
  }
  void refund(uint64_t& charged) {
    if (!budgetError_) a_.extractionBudget().refund(charged);
    charged = 0;
  }

  Status viaTemporaryFile(const image::Layer& layer, const std::string& dir) {
    auto in = layer.uncompressed(ctx_);
    if (!in) return Fail(Error::Wrap(in.error(), "failed to get uncompressed layer"));
    auto file = TempFile::Create("layer-*.tar");
    if (!file) return Fail(Error::Wrap(file.error(), "failed to create temp file"));
    file->onRemovalFailure(
        [this](const Error& e) { a_.verbosePrintf("Warning: Failed to remove temporary file: {}\n", e.message()); });
    int fd = file->fd();
    std::string path = file->path();
    uint64_t charged = 0;
    std::optional<digests::Hasher> hasher;
    if (digestTar_) hasher.emplace();
    Status copied = image::Drain(
        **in,
        [&](const char* p, size_t n) -> Status {
          TRY_STATUS(charge(n, charged));
          if (hasher) hasher->update(p, n);
          TRY_STATUS(WriteAll(fd, std::string_view(p, n), path));
          return {};
        },
        kCopyBuffer);
    if (!copied) {
      refund(charged);
      if (auto closed = file->close(); !closed)
        a_.verbosePrintf("Warning: Failed to close temporary file: {}\n", closed.error().message());
      if (budgetError_) return Fail(budgetError_);
      return Fail(Error::Wrap(copied.error(), "failed to copy layer content"));
    }
    // tar must see a complete, closed file.
    if (auto closed = file->close(); !closed) return Fail(Error::Wrap(closed.error(), "failed to close temporary file"));
    in->reset();
    ProcessResult run = runTar(path, dir, nullptr);
    if (accept(run, "Warning: Skipping device files during extraction (expected behavior)\n")) {
      keepDigest(hasher);
      return {};
    }
    refund(charged);
    return Fail(Error::WithCause(
        "failed to extract layer: " + run.error.message() + " (stderr: " + run.output.err + ")", run.error));
  }

  // The layer straight into tar's standard input from a feeder thread.
  bool stream(const image::Layer& layer, const std::string& dir) {
    int64_t size = layer.size();
    if (size >= 0) a_.verbosePrintf("Streaming extraction of {:.2f} MB layer...\n", megabytes(size));
    auto in = layer.uncompressed(ctx_);
    if (!in) return false;
    auto start = Clock::now();
    bool report = size > 0 && a_.diagnostics()->isVerbose();
    Error fed;
    uint64_t charged = 0;
    std::optional<digests::Hasher> hasher;
    if (digestTar_) hasher.emplace();
    // The failure is also kept in `fed`: it names what broke better than tar does.
    auto feeder = [&](int fd) -> Status {
      int64_t readSoFar = 0;
      auto lastLine = start;
      for (;;) {
        auto chunk = (*in)->readView(kCopyBuffer);
        if (!chunk) return Fail(fed = chunk.error());
        if (chunk->empty()) return {};
        readSoFar += static_cast<int64_t>(chunk->size());
        if (report && Clock::now() - lastLine > kProgressInterval) {
          int64_t shown = std::min(readSoFar, size);
          a_.verbosePrintf("Extraction progress: {:.1f}% ({:.2f}/{:.2f} MB)\n",
                           std::min(100.0, static_cast<double>(readSoFar) / static_cast<double>(size) * 100),
                           megabytes(shown), megabytes(size));
          lastLine = Clock::now();
        }
        if (auto c = charge(chunk->size(), charged); !c) return Fail(fed = c.error());
        if (hasher) hasher->update(chunk->data(), chunk->size());
        if (auto written = WriteAll(fd, *chunk, "tar stdin"); !written) return Fail(fed = written.error());
      }
    };
    ProcessResult run = runTar("-", dir, feeder);
    // A copy that broke off leaves tar with a truncated archive: that is the
    // failure worth naming, whatever tar said about it.
    if (fed || !accept(run, "Warning: Skipping device files during streaming extraction (expected behavior)\n")) {
      refund(charged);
      return false;
    }
    a_.verbosePrintf("Streaming extraction completed successfully in {:.2f} seconds\n",
                     Seconds(Clock::now() - start).count());
    keepDigest(hasher);
    return true;
  }

  void keepDigest(std::optional<digests::Hasher>& hasher) {
    if (!hasher) return;
    if (auto hex = hasher->finishHex()) uncompressedDigest_ = "sha256:" + *hex;
  }

  const Analyzer& a_;
  const Ctx& ctx_;
  Error budgetError_;  // set once the run's extraction budget is used up
  bool digestTar_ = false;
  std::string uncompressedDigest_;
};

struct PythonEnvironment {
  std::string path;
  std::string layerDir;
  std::string envType;  // "venv" or "site-packages"
};

// The path below `base`, or the last element when it is not below it.
std::string relativeTo(const std::string& path, const std::string& base) {
  if (strings::HasPrefix(path, base + "/")) return path.substr(base.size() + 1);
  return fs::path(path).filename().string();
}

// An environment's path as kept: below its layer directory ("" for the
// directory itself), and back.
std::string relativeToLayer(const std::string& path, const std::string& layerDir) {
  return path == layerDir ? std::string() : relativeTo(path, layerDir);
}
std::string inLayer(const std::string& relative, const std::string& layerDir) {
  return relative.empty() ? layerDir : layerDir + "/" + relative;
}

// A layer whose analysis is to be kept once its archives are answered: its
// position in the image and its key in the layer cache.
struct LayerToKeep {
  size_t index = 0;
  std::string key;
};

// Walks one layer after another. Archives are handed to a worker pool as the
// walk finds them, so several are analysed at once while the walk, and then
// the unpacking of the next layer, goes on; their answers are taken in walk
// order, so the report does not depend on which finished first.
class LayerWalker {
public:
  LayerWalker(Analyzer& a, const Ctx& ctx, Result& result, std::vector<PythonEnvironment>& envs,
              const LayerCache* cache)
      : a_(a), ctx_(ctx), result_(result), envs_(envs), poolCtx_(ctx.withCancel()),
        pool_(ArchiveWorkerPool::NewArchiveWorkerPool(poolCtx_, a, a.maxWorkers())), cache_(cache) {}
  // Answers still pending here are on a way out after a failure (the next
  // layer's unpacking failed): their analyses are ended, not waited for.
  ~LayerWalker() {
    poolCtx_.cancel();
    pool_->Close();
    if (journal_) cache_->verdicts().closeJournal(journal_);
  }
  LayerWalker(const LayerWalker&) = delete;
  LayerWalker& operator=(const LayerWalker&) = delete;

  // Walks one layer, handing its archives to the pool; collect() takes their
  // answers, before the next layer is walked.
  // With `keep`, what the layer adds to the result is kept in the cache
  // once collect() has it all, unless something in it went unanswered.
  void walk(const std::string& layerDir, std::optional<LayerToKeep> keep = std::nullopt) {
    layerDir_ = layerDir;
    taken_.clear();
    envsFrom_ = envs_.size();
    if (keep && cache_) {
      keep_ = std::move(keep);
      journal_ = cache_->verdicts().openJournal();
      unsure_ = false;
    }
    visitDirectory(layerDir);
    Status walked = walkBelow(layerDir);
    if (!walked) {
      unsure_ = true;
      a_.verbosePrintf("Warning: Error while walking layer directory: {}\n", walked.error().message());
    }
  }

  // Adds the answers of the last layer walked to the result. Fails only when
  // an archive ran out of temporary storage: its contents would be missing
  // from the image's count.
  Status collect() {
    Error storage;
    const size_t resultsFrom = result_.NestedResults.size();
    for (size_t i = 0; i < pending_.size(); ++i) {
      ArchiveAnalyzeResult done = pool_->Await(pending_[i]);
      if (done.Result) {
        result_.NestedResults.push_back(createNestedResult(done.Name, std::move(*done.Result)));
        placeNested(result_.NestedResults.back(), steps_[i], done.Path);
        continue;
      }
      // A failure may not be the layer's own (a time limit, a refused
      // download): its analysis is not one to keep.
      unsure_ = true;
      if (Error full = temporaryStorageFailureIn(done.Error); full && !storage) storage = full;
      a_.verbosePrintf("Warning: Failed to analyze nested archive: {}\n", done.Error.message());
    }
    pending_.clear();
    steps_.clear();
    if (storage) return Fail(storage);
    keepLayer(resultsFrom);
    return {};
  }

private:
  // Stores the last layer walked, when everything in it was answered: its
  // entry lives no longer than the first of those answers would.
  void keepLayer(size_t resultsFrom) {
    if (!journal_) return;
    cache_->verdicts().closeJournal(journal_);
    auto journal = std::move(journal_);
    journal_.reset();
    LayerToKeep keep = std::move(*keep_);
    keep_.reset();
    if (unsure_ || ctx_.done() || !journal->allAnswered()) {
      a_.verbosePrintf("Layer {} not kept in the cache: not everything in it was answered\n", keep.index);
      return;
    }
    auto expires = WallClock::now() + std::chrono::duration_cast<WallClock::duration>(
                                          cache_->verdicts().longestLifetime());
    if (auto first = journal->earliestExpiry(); first && *first < expires) expires = *first;
    LayerAnalysis analysis;
    analysis.archives.assign(result_.NestedResults.begin() + static_cast<std::ptrdiff_t>(resultsFrom),
                             result_.NestedResults.end());
    for (size_t i = envsFrom_; i < envs_.size(); ++i)
      analysis.environments.push_back({relativeToLayer(envs_[i].path, layerDir_), envs_[i].envType});
    if (auto kept = cache_->store(keep.key, analysis, keep.index, layerDir_, expires); !kept)
      a_.verbosePrintf("Layer {} not kept in the cache: {}\n", keep.index, kept.error().message());
  }

  Status walkBelow(const std::string& dir) {
    TRY_ASSIGN(auto entries, ListDirectory(dir));
    for (const auto& e : entries) {
      if (ctx_.done()) return Fail(ctx_.err());
      std::string path = dir + "/" + e.name;
      if (e.type == EntryType::Directory) {
        visitDirectory(path);
        TRY_STATUS(walkBelow(path));
      } else if (e.type == EntryType::RegularFile && filetypes::IsArchiveFile(e.name) &&
                 !strings::HasPrefix(e.name, kWhiteoutPrefix)) {
        // A whiteout marks a file removed by this layer; it holds nothing.
        // Only regular files: a FIFO would block the analysis, a device
        // node would be read, a link may point anywhere on this machine.
        analyzeArchive(path);
      }
    }
    return {};
  }

  void visitDirectory(const std::string& dir) {
    if (taken_.count(dir)) return;
    // Judged by names alone: a link in a layer is never followed, since it
    // may point anywhere on this machine. Where the environment's packages
    // really are is resolved inside the image once every layer is unpacked.
    if (python::IsPythonVirtualEnvByNames(dir)) {
      taken_.insert(dir);
      a_.verbosePrintf("Found Python virtual environment in image layer: {}\n", dir);
      envs_.push_back({dir, layerDir_, "venv"});
      taken_.insert(dir + "/Lib/site-packages");
      struct stat lib {};
      if (::lstat((dir + "/lib").c_str(), &lib) == 0 && S_ISDIR(lib.st_mode))
        if (auto entries = ListDirectory(dir + "/lib"))
          for (const auto& e : *entries) taken_.insert(dir + "/lib/" + e.name + "/site-packages");
    } else if (python::IsPythonSitePackagesDir(dir)) {
      taken_.insert(dir);
      a_.verbosePrintf("Found Python site-packages directory in image layer: {}\n", dir);
      envs_.push_back({dir, layerDir_, "site-packages"});
    }
  }

  void analyzeArchive(const std::string& path) {
    a_.verbosePrintf("Found nested archive in image layer: {}\n", path);
    pending_.push_back(pool_->Submit(path, relativeTo(path, layerDir_)));
    steps_.push_back(InArchive(relativeTo(path, fs::path(layerDir_).parent_path().string())));
  }

  Analyzer& a_;
  const Ctx& ctx_;
  Result& result_;
  std::vector<PythonEnvironment>& envs_;
  std::string layerDir_;
  std::set<std::string> taken_;
  Ctx poolCtx_;  // ends the pool's work on a way out with answers pending
  std::unique_ptr<ArchiveWorkerPool> pool_;
  std::vector<std::future<ArchiveAnalyzeResult>> pending_;
  std::vector<std::string> steps_;  // where each pending archive sits: "!/layer-<n>/..."
  const LayerCache* cache_;
  std::optional<LayerToKeep> keep_;
  std::shared_ptr<VerdictJournal> journal_;
  bool unsure_ = false;  // something in the layer may not be its own doing
  size_t envsFrom_ = 0;
};

// Lets the owner remove the tree: a layer may hold directories without write
// or search permission for us (as an unprivileged user), which would keep
// their entries from being removed.
void makeRemovable(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
      subdirs.push_back(std::move(path));
    }
  }
  ::closedir(d);
  for (const auto& sub : subdirs) makeRemovable(sub);
}

Status createLayerDirectory(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(SystemError("mkdir", dir, ec.value()));
  if (::chmod(dir.c_str(), 0750) != 0) return Fail(SystemError("chmod", dir, errno));
  return {};
}

// The site-packages directory of a virtual environment found in a layer, as
// the image has it: its links (often absolute, into the image's own /usr/lib)
// are followed among the image's layers, never on this machine.
std::string sitePackagesInImage(const PythonEnvironment& env, const std::vector<std::string>& layersTopFirst) {
  std::string venv = "/" + relativeTo(env.path, env.layerDir);
  std::vector<std::string> candidates;
  if (auto lib = ResolveDirectoryInTrees(layersTopFirst, venv + "/lib"))
    if (auto entries = ListDirectory(*lib))
      for (const auto& e : *entries)
        if (strings::HasPrefix(e.name, "python")) candidates.push_back(venv + "/lib/" + e.name + "/site-packages");
  candidates.push_back(venv + "/Lib/site-packages");
  for (const auto& c : candidates)
    if (auto dir = ResolveDirectoryInTrees(layersTopFirst, c)) return *dir;
  return {};
}

void analyzePythonEnvironments(Analyzer& a, const Ctx& ctx, const std::string& root,
                               const std::vector<std::string>& layersTopFirst,
                               const std::vector<PythonEnvironment>& envs, Result& result,
                               std::vector<PythonVerificationSummary>& summaries) {
  a.verbosePrintf("Analyzing {} Python environments found across all layers...\n", envs.size());
  sbom::APKSBOMDatabase database(root, a.diagnostics());
  for (const auto& env : envs) {
    std::string dir = env.path;
    if (env.envType == "venv") {
      TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
      dir = sitePackagesInImage(env, layersTopFirst);
      TESSARY_GCC12_STRING_FALSE_POSITIVE_END
      if (dir.empty()) {
        a.verbosePrintf("Warning: No site-packages directory inside the image for the environment {}\n", env.path);
        continue;
      }
    }
    auto [analysed, summary] = analyzePythonSitePackagesWithSummary(a, ctx, dir, &database);
    summaries.push_back(std::move(summary));
    if (!analysed.NestedResults.empty()) {
      result.NestedResults.push_back(
          createNestedResultFromResult(relativeTo(env.path, env.layerDir), std::move(analysed)));
      placeNested(result.NestedResults.back(),
                  InArchive(relativeTo(env.path, fs::path(env.layerDir).parent_path().string())),
                  strings::HasPrefix(dir, env.path + "/") ? env.path : dir);
    }
  }
  logPythonVerificationSummary(*a.diagnostics(), summaries);
}

}  // namespace

bool streamsLayer(int64_t storedSize) { return storedSize > kStreamedLayerThreshold; }

bool onlyMemberRefusals(const std::string& tarStderr, std::string& refusals) {
  static constexpr std::string_view kRefusals[] = {
      "Removing leading",        "Member name contains '..'", "Cannot open: Not a directory",
      "Cannot hard link",        "Cannot create symlink",     "Cannot mknod"};
  refusals.clear();
  for (const auto& line : strings::Split(tarStderr, "\n")) {
    if (line.empty() || strings::Contains(line, "Exiting with failure status due to previous errors")) continue;
    bool refusal = std::any_of(std::begin(kRefusals), std::end(kRefusals),
                               [&](std::string_view r) { return strings::Contains(line, r); });
    if (!refusal) return false;
    refusals += "  " + line + "\n";
  }
  return !refusals.empty();
}

Expected<std::vector<PythonVerificationSummary>> analyzeImageLayers(Analyzer& a, const Ctx& ctx,
                                                                    const image::Image& img, Result& result) {
  // Private (0700): unpacked layers may hold setuid programs and
  // world-writable directories, none of which other users may reach.
  auto root = TempDir::Create("tessary-image-extraction-*");
  if (!root) return Fail(Error::Wrap(root.error(), "failed to create temp directory"));
  root->onRemovalFailure(
      [&a](const Error& e) { a.verbosePrintf("Warning: Failed to remove temp directory: {}\n", e.message()); });
  // Runs before the root is removed (declared after it).
  struct Cleanup {
    TempDir& dir;
    ~Cleanup() { makeRemovable(dir.path()); }
  } cleanup{*root};

  const auto& layers = img.layers;
  const size_t n = layers.size();
  a.verbosePrintf("Analyzing image with {} layers\n", n);
  std::vector<PythonEnvironment> envs;
  LayerExtractor extractor(a, ctx);
  auto layerCache = LayerCache::For(a);
  LayerWalker walker(a, ctx, result, envs, layerCache.get());
  auto layerDir = [&](size_t j) { return root->path() + "/layer-" + std::to_string(j); };

  // Every layer's analysis that the cache holds is known before any is read:
  // if one of them found a Python environment, every layer is unpacked for
  // it (its packages are judged against the whole image), and the kept
  // archives' answers are used all the same.
  std::vector<std::string> keys(n);
  std::vector<std::optional<CachedLayerAnalysis>> kept(n);
  bool keptEnvironments = false;
  if (layerCache) {
    for (size_t j = 0; j < n; ++j) {
      keys[j] = layerCache->key(layers[j]);
      kept[j] = layerCache->find(keys[j], j, layerDir(j), "layer " + LayerIdentity(layers[j]));
      if (kept[j] && !kept[j]->analysis.environments.empty()) keptEnvironments = true;
    }
  }
  std::vector<bool> unpacked(n, false);

  // Makes the layer's directory and unpacks the layer into it, in up to
  // three attempts; false when the analysis ended meanwhile.
  auto unpack = [&](size_t j, bool digestTar) -> Expected<bool> {
    const auto& layer = layers[j];
    std::string dir = layerDir(j);
    if (auto made = createLayerDirectory(dir); !made)
      return Fail(Error::Wrap(made.error(), "failed to create layer directory"));
    auto start = Clock::now();
    Error last;
    bool extracted = false;
    for (int attempt = 1; attempt <= kAttempts && !extracted; ++attempt) {
      if (attempt > 1) a.verbosePrintf("Retrying layer extraction (attempt {}/{})...\n", attempt, kAttempts);
      auto done = extractor.extract(layer, dir, digestTar);
      if (done) {
        extracted = true;
        break;
      }
      last = done.error();
      if (Error budget = temporaryStorageFailureIn(last)) return Fail(budget);
      a.verbosePrintf("Warning: Failed to extract layer {} (attempt {}/{}): {}\n", j, attempt, kAttempts,
                      last.message());
      // A time limit or an interruption (of the analysis or of the pull the
      // layer is read through) would only end the next attempt too.
      if (ctx.done() || last.is(DeadlineExceeded()) || last.is(Canceled())) break;
      if (attempt < kAttempts && !ctx.sleepFor(std::chrono::milliseconds(500 * attempt))) break;
    }
    if (ctx.done()) return false;
    // A layer that could not be read whole and checked is never left out:
    // the image without it would be another image, with another coverage.
    if (!extracted)
      return Fail(Error::WithCause(fmt::format("layer {} ({}): {}", j, layer.digest(), last.message()), last));
    a.verbosePrintf("Layer {}/{} extracted successfully in {:.2f} seconds\n", j + 1, n,
                    Seconds(Clock::now() - start).count());
    unpacked[j] = true;
    return true;
  };

  for (size_t j = 0; j < n && !ctx.done(); ++j) {
    const auto& layer = layers[j];
    if (layer.size() >= 0)
      a.verbosePrintf("Processing layer {}/{} ({:.2f} MB)...\n", j + 1, n, megabytes(layer.size()));
    else
      a.verbosePrintf("Processing layer {}/{}...\n", j + 1, n);
    if (kept[j]) {
      if (keptEnvironments) {
        TRY_ASSIGN(bool went, unpack(j, false));
        if (!went) break;
      }
      // The previous layer's answers come first, so results keep the layer order.
      TRY_STATUS(walker.collect());
      a.verbosePrintf("Layer {}/{} analysis from the cache (stored {} ago{})\n", j + 1, n,
                      FormatDuration(RoundToSeconds(kept[j]->age)),
                      kept[j]->fromShared ? ", from the shared cache" : "");
      for (auto& archive : kept[j]->analysis.archives) result.NestedResults.push_back(std::move(archive));
      for (const auto& env : kept[j]->analysis.environments)
        envs.push_back({inLayer(env.path, layerDir(j)), layerDir(j), env.envType});
      continue;
    }
    // Kept by its diff ID only once the bytes unpacked are known to be the
    // ones it names: the image's configuration could name any.
    const bool byDiffID = layerCache && !layer.diffID().empty();
    TRY_ASSIGN(bool went, unpack(j, byDiffID));
    if (!went) break;
    std::optional<LayerToKeep> keep;
    if (layerCache && (!byDiffID || extractor.uncompressedDigest() == layer.diffID()))
      keep = LayerToKeep{j, keys[j]};
    else if (layerCache)
      a.verbosePrintf("Layer {} not kept in the cache: its content is not the diff ID {} the image names\n", j,
                      layer.diffID());
    // The previous layer's archives were analysed while this one was
    // unpacked; their answers come first, so results keep the layer order.
    TRY_STATUS(walker.collect());
    walker.walk(layerDir(j), std::move(keep));
  }
  if (!ctx.done() && !envs.empty()) {
    // A Python environment found in a layer read afresh is judged against
    // the whole image: the layers whose analysis came from the cache are
    // unpacked for it after all.
    for (size_t j = 0; j < n && !ctx.done(); ++j) {
      if (unpacked[j]) continue;
      TRY_ASSIGN(bool went, unpack(j, false));
      if (!went) break;
    }
  }
  if (!ctx.done() && envs.empty() && n > 1) {
    // Without a Python environment nothing reads a layer once its archives
    // are answered: the earlier layers go while the last one's archives are
    // analysed rather than after. What this leaves, the root's removal takes.
    for (size_t j = 0; j + 1 < n; ++j) {
      if (!unpacked[j]) continue;
      std::string dir = layerDir(j);
      makeRemovable(dir);
      (void)RemoveTree(dir);
    }
  }
  if (!ctx.done()) TRY_STATUS(walker.collect());
  // A cut-short analysis is a failure, never a smaller image.
  if (auto e = ctx.err()) return Fail(e);

  std::vector<PythonVerificationSummary> summaries;
  if (!envs.empty()) {
    std::vector<std::string> layersTopFirst;
    for (size_t j = n; j-- > 0;) layersTopFirst.push_back(layerDir(j));
    analyzePythonEnvironments(a, ctx, root->path(), layersTopFirst, envs, result, summaries);
  }
  if (auto e = ctx.err()) return Fail(e);
  return summaries;
}

}  // namespace tessary::analyzer
