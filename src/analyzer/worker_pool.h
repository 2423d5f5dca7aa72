#pragma once
// The worker pool that analyses archives found inside other inputs: one task
// function per archive (a complete analysis through the shared Analyzer, in
// production) runs on the run's executor, at most a given number at once for
// one pool, and answers are handed back in the order the archives were
// given, whatever order the work finishes in.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/executor.h"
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

// The nested results of a list of archives, in the list's order with failed
// analyses left out, and the first failure in that order; also the first
// failure of the temporary storage, which the caller must not leave out.
struct NestedArchives {
  std::vector<NestedResult> results;
  Error firstError;
  Error storageFailure;
};

// Archives nested deeper than this are left out, with a verbose warning: no
// real artifact nests that deep, and each level costs a stack frame chain
// and temporary files.
constexpr int kMaxNestingDepth = 256;

// The error an analysis past kMaxNestingDepth answers with; pools leave such
// archives out without counting them as failures.
Error nestingTooDeep(int depth);
bool isNestingTooDeep(const Error& err);

class ArchiveWorkerPool {
public:
  // A pool running `task` under `ctx` on `executor`, at most `numWorkers` (1
  // when 0 or less) of its tasks at once. The executor must outlive it.
  static std::unique_ptr<ArchiveWorkerPool> NewArchiveWorkerPool(Ctx ctx, ArchiveTaskFunction task, int numWorkers,
                                                                 Executor& executor);
  // The pool whose task is `analyzer.Analyze`, on the analyzer's executor;
  // the analyzer must outlive it.
  static std::unique_ptr<ArchiveWorkerPool> NewArchiveWorkerPool(Ctx ctx, Analyzer& analyzer, int numWorkers);

  ~ArchiveWorkerPool();
  ArchiveWorkerPool(const ArchiveWorkerPool&) = delete;
  ArchiveWorkerPool& operator=(const ArchiveWorkerPool&) = delete;

  // Queues one analysis and returns where its answer will arrive. Once the
  // pool's context has ended, the pool is closed or the executor cannot
  // start, the answer is that error, given at once.
  std::future<ArchiveAnalyzeResult> Submit(const std::string& path, const std::string& name);

  // Waits for one answer of this pool; on an executor thread it runs the
  // pool's queued tasks meanwhile (so nesting cannot deadlock the executor).
  ArchiveAnalyzeResult Await(std::future<ArchiveAnalyzeResult>& answer);

  // Analyses every path and collects the answers in path order. An empty list
  // leaves the pool untouched.
  NestedArchives ProcessArchives(const std::vector<std::string>& paths);

  // Awaits the answers to `paths` submitted earlier (answers[i] for paths[i],
  // each submitted with its path as its name) and collects them in path order.
  NestedArchives Collect(const std::vector<std::string>& paths,
                         std::vector<std::future<ArchiveAnalyzeResult>>& answers);

  // Refuses further tasks and waits until every queued one is answered. Call
  // once, after the last ProcessArchives or Collect; later calls do nothing.
  void Close();

  int numWorkers() const { return numWorkers_; }
  // The most of this pool's tasks that ran at once (for tests).
  int peakRunning() const;

private:
  ArchiveWorkerPool(Ctx ctx, ArchiveTaskFunction task, int numWorkers, Executor& executor);
  ArchiveAnalyzeResult run(const std::string& path, const std::string& name);

  Ctx ctx_;
  const ArchiveTaskFunction task_;
  const int numWorkers_;
  Executor& executor_;
  const std::shared_ptr<Executor::Group> group_;
  std::atomic<bool> closed_{false};
};

// One pool on a context derived from `ctx` for one list of archives: the
// pool is closed, and then the derived context cancelled, before returning.
NestedArchives analyzeArchivesWithPool(Analyzer& analyzer, const Ctx& ctx, const std::vector<std::string>& paths,
                                       int numWorkers);

}  // namespace tessary::analyzer
