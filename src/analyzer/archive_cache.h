#pragma once
// A whole archive's analysis kept in the verdict cache's store by the
// archive's SHA-256, so that a CI job that meets the same WAR again neither
// unpacks nor analyses what it holds: it reads the archive once, to know its
// digest, and checks that every answer the analysis rested on is still kept.
//
// What is kept is the archive's result as the analysis returned it, with the
// answers it used (the verbose lines name each again, with its age). It
// expires with the earliest of those answers. An analysis that met a warning,
// a failed nested archive, an answer it could not get or the end of the run
// is not kept.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/result.h"
#include "analyzer/verdict_cache.h"
#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"

namespace tessary::analyzer {

class Analyzer;

struct ArchiveAnalysis {
  Result result;
  std::vector<UsedAnswer> answers;
  bool operator==(const ArchiveAnalysis&) const = default;
};

// The entry's bytes for the analysis of the archive at `path`, unpacked into
// `dir`; fails when the analysis holds something that could not be placed
// again in another run (the archive's own path).
Expected<std::string> EncodeArchiveAnalysis(const ArchiveAnalysis& analysis, const std::string& dir,
                                            const std::string& path);
// The analysis placed at this run's `dir`; fails on an entry that is damaged
// or of another format.
Expected<ArchiveAnalysis> DecodeArchiveAnalysis(const std::string& entry, const std::string& dir);

class ArchiveCache {
public:
  // Null when the analyzer keeps no verdict cache (--no-cache).
  static std::unique_ptr<ArchiveCache> For(const Analyzer& analyzer);

  // Bumped whenever what an entry holds, or what a key covers, changes.
  static constexpr int kFormat = 1;
  // Before every archive entry's key in the store.
  static constexpr const char* kKeyPrefix = "archive:";

  std::string key(const std::string& sha256) const;

  struct Hit {
    Result result;
    std::vector<std::string> lines;  // each answer's verbose line
    Duration age{};
    bool fromShared = false;
  };
  // The kept analysis when every answer it used is still kept.
  std::optional<Hit> find(const std::string& key, const std::string& dir, const std::string& what) const;
  // Kept until `expires`, or never once it has passed or the entry would be
  // too large for the store.
  Status store(const std::string& key, const ArchiveAnalysis& analysis, const std::string& dir,
               const std::string& path, WallClock::time_point expires) const;

  VerdictCache& verdicts() const { return *verdicts_; }

private:
  ArchiveCache(std::shared_ptr<VerdictCache> verdicts, std::string settings)
      : verdicts_(std::move(verdicts)), settings_(std::move(settings)) {}
  std::shared_ptr<VerdictCache> verdicts_;
  std::string settings_;
};

// One archive's analysis against the cache: answered from it, or watched so
// that what it finds can be kept. Does nothing without a verdict cache.
class KeptArchive {
public:
  // `dir` is where the archive is unpacked in this run (empty when its
  // members land in directories of their own, which are then kept as named).
  KeptArchive(const Analyzer& analyzer, std::string path, std::string dir);
  ~KeptArchive();
  KeptArchive(const KeptArchive&) = delete;
  KeptArchive& operator=(const KeptArchive&) = delete;

  bool active() const { return cache_ != nullptr; }
  // Hashes the archive and looks it up; on a hit prints the verbose block
  // and returns true (then result() is the kept analysis). Thread-safe
  // against watch() and keep() on another thread.
  bool lookUp();
  Result takeResult() { return std::move(*hit_); }
  // From now on what this thread, and the jobs it hands out, ask the cache
  // is this archive's own.
  void watch();
  // Something went wrong that the result does not show: nothing is kept.
  void spoil() { spoiled_ = true; }
  // Keeps `result` when every answer behind it was one and nothing went wrong.
  void keep(const Ctx& ctx, const Result& result);

private:
  const Analyzer& a_;
  std::string path_;
  std::string dir_;
  std::unique_ptr<ArchiveCache> cache_;
  std::string key_;
  std::optional<Result> hit_;
  uint64_t warningsBefore_ = 0;
  bool spoiled_ = false;
  std::shared_ptr<VerdictJournal> journal_;
  std::optional<JournalsInPlace> inPlace_;
};

}  // namespace tessary::analyzer
