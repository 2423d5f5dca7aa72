#pragma once
// The worker pool that analyses archives found inside other inputs: a fixed
// number of workers run one task function per archive (a complete analysis
// through the shared Analyzer, in production), and answers are handed back
// in the order the archives were given, whatever order the work finishes in.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/result.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tessary::analyzer {

class Analyzer;

// The answer to one task: the analysis result, or the error that replaced it.
struct ArchiveAnalyzeResult {
  std::string Path;
  std::string Name;
  std::optional<::tessary::analyzer::Result> Result;
  ::tessary::Error Error;
};

// What a worker does with one archive: analyse `path` under `ctx`. It is
// called from several workers at once; an exception it throws becomes the
// task's error.
using ArchiveTaskFunction = std::function<Expected<Result>(const Ctx& ctx, const std::string& path)>;

// One queued analysis; `Result` receives exactly one answer.
struct ArchiveAnalyzeTask {
  std::string Path;
  std::string Name;
  std::promise<ArchiveAnalyzeResult> Result;
};

// The nested results of a list of archives, in the list's order with failed
// analyses left out, and the first failure in that order; also the first
// failure of the temporary storage, which the caller must not leave out.
struct NestedArchives {
  std::vector<NestedResult> results;
  Error firstError;
  Error storageFailure;
};

class ArchiveWorkerPool {
public:
  // A pool of `numWorkers` workers (1 when 0 or less) running `task` under
  // `ctx`. Workers are started as tasks arrive, never more than `numWorkers`.
  static std::unique_ptr<ArchiveWorkerPool> NewArchiveWorkerPool(Ctx ctx, ArchiveTaskFunction task, int numWorkers);
  // The pool whose task is `analyzer.Analyze`; the analyzer must outlive it.
  static std::unique_ptr<ArchiveWorkerPool> NewArchiveWorkerPool(Ctx ctx, Analyzer& analyzer, int numWorkers);

  ~ArchiveWorkerPool();
  ArchiveWorkerPool(const ArchiveWorkerPool&) = delete;
  ArchiveWorkerPool& operator=(const ArchiveWorkerPool&) = delete;

  // Queues one analysis, waiting while the queue (2 x workers) is full, and
  // returns where its answer will arrive. Once the pool's context has ended
  // the answer is the context's error, given at once.
  std::future<ArchiveAnalyzeResult> Submit(const std::string& path, const std::string& name);

  // Analyses every path and collects the answers in path order. An empty list
  // leaves the pool untouched.
  NestedArchives ProcessArchives(const std::vector<std::string>& paths);

  // Closes the queue and waits for every worker to end. Call once, after the
  // last ProcessArchives; later calls do nothing.
  void Close();

  int numWorkers() const { return numWorkers_; }
  // Workers started so far (for tests).
  int startedWorkers() const;

private:
  ArchiveWorkerPool(Ctx ctx, ArchiveTaskFunction task, int numWorkers);
  void work();
  // Starts a worker unless enough are idle for the queued tasks; false when
  // none could be started and none exists.
  bool ensureWorkerLocked(Error& why);

  Ctx ctx_;
  const ArchiveTaskFunction task_;
  const int numWorkers_;
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<ArchiveAnalyzeTask> tasks_;
  int idle_ = 0;
  int started_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

// One pool on a context derived from `ctx` for one list of archives: the
// pool is closed, and then the derived context cancelled, before returning.
NestedArchives analyzeArchivesWithPool(Analyzer& analyzer, const Ctx& ctx, const std::vector<std::string>& paths,
                                       int numWorkers);

}  // namespace tessary::analyzer
