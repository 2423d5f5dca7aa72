/*
 * Analyses nested archives as jobs on a shared executor, inside a group that caps how many run at
 * once. Submit gives back a future and posts a job; the job goes through run, which turns an error
 * or a standard exception into an answer. Collect awaits the futures in the order given, so the
 * results and the first failure do not depend on which job finishes first. Close comes last: it
 * refuses new tasks and drains the group, whose jobs use the pool's members.
 */
#include "analyzer/worker_pool.h"

#include <chrono>
#include <exception>

#include "analyzer/analyzer.h"
#include "analyzer/archive_support.h"
#include "analyzer/verdict_cache.h"

namespace tessary::analyzer {
namespace {

// Travels inside the error as a typed value, so isNestingTooDeep goes by type and does not depend
// on the message text.
struct NestingTooDeepMark {};

std::future<ArchiveAnalyzeResult> answeredAtOnce(const std::string& path, const std::string& name, Error why) {
  std::promise<ArchiveAnalyzeResult> promise;
  promise.set_value(ArchiveAnalyzeResult{path, name, std::nullopt, std::move(why)});
  return promise.get_future();
}

// A zero wait only polls, so helpUntil can test this between tasks without blocking.
bool isReady(const std::future<ArchiveAnalyzeResult>& answer) {
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

Error nestingTooDeep(int depth) {
  return Error::Typed(NestingTooDeepMark{}, "archive nested " + std::to_string(depth) + " levels deep, past the limit of " +
                                                std::to_string(kMaxNestingDepth));
}

// Follows the chain of causes, since outer levels may have wrapped the error on its way up.
bool isNestingTooDeep(const Error& err) {
  for (Error e = err; e; e = e.cause())
    if (e.find<NestingTooDeepMark>()) return true;
  return false;
}

// group_ is sized from numWorkers_, which must stay declared before it in the class: members are
// initialised in declaration order. A count of 0 or -3 becomes 1.
ArchiveWorkerPool::ArchiveWorkerPool(Ctx ctx, ArchiveTaskFunction task, int numWorkers, Executor& executor)
    : ctx_(std::move(ctx)),
      task_(std::move(task)),
      numWorkers_(numWorkers > 0 ? numWorkers : 1),
      executor_(executor),
      group_(executor.newGroup(numWorkers_)) {}

std::unique_ptr<ArchiveWorkerPool> ArchiveWorkerPool::NewArchiveWorkerPool(Ctx ctx, ArchiveTaskFunction task,
                                                                           int numWorkers, Executor& executor) {
  return std::unique_ptr<ArchiveWorkerPool>(
      new ArchiveWorkerPool(std::move(ctx), std::move(task), numWorkers, executor));
}

std::unique_ptr<ArchiveWorkerPool> ArchiveWorkerPool::NewArchiveWorkerPool(Ctx ctx, Analyzer& analyzer,
                                                                           int numWorkers) {
  return NewArchiveWorkerPool(
      std::move(ctx), [&analyzer](const Ctx& c, const std::string& path) { return analyzer.Analyze(c, path); },
      numWorkers, analyzer.executor());
}

// Posted jobs capture `this`, so they must have finished before the members are destroyed.
ArchiveWorkerPool::~ArchiveWorkerPool() { Close(); }

int ArchiveWorkerPool::peakRunning() const { return executor_.peakRunning(group_); }

ArchiveAnalyzeResult ArchiveWorkerPool::run(const std::string& path, const std::string& name) {
  ArchiveAnalyzeResult answer{path, name, std::nullopt, {}};
  // Tasks queued before the context ended are answered at once, never run.
  if (Error e = ctx_.err()) {
    answer.Error = e;
    return answer;
  }
  // An exception escaping from here would skip set_value in Submit's job, leaving the waiter
  // without a proper answer.
  try {
    auto result = task_(ctx_, path);
    if (result) answer.Result = std::move(*result);
    else answer.Error = result.error();
  } catch (const std::exception& thrown) {
    answer.Error = Error::New(std::string("nested analysis failed: ") + thrown.what());
  }
  return answer;
}

std::future<ArchiveAnalyzeResult> ArchiveWorkerPool::Submit(const std::string& path, const std::string& name) {
  if (Error e = ctx_.err()) return answeredAtOnce(path, name, e);
  if (closed_) return answeredAtOnce(path, name, Error::New("worker pool is closed"));
  if (auto st = executor_.start(); !st) return answeredAtOnce(path, name, st.error());

  // A promise can only be moved; holding it through a shared_ptr keeps it from making the job
  // uncopyable.
  auto promise = std::make_shared<std::promise<ArchiveAnalyzeResult>>();
  auto answer = promise->get_future();
  // The analysis is part of the steps the submitter runs inside, on
  // whichever worker it lands.
  executor_.post(group_, [this, promise, path, name, journals = CurrentJournals()] {
    // The capture called CurrentJournals on the submitting thread; a call in this body would run
    // on the worker's thread instead.
    JournalsInPlace inPlace(journals);
    ArchiveAnalyzeResult out = run(path, name);
    promise->set_value(std::move(out));
  });
  return answer;
}

ArchiveAnalyzeResult ArchiveWorkerPool::Await(std::future<ArchiveAnalyzeResult>& answer) {
  executor_.helpUntil(group_, [&] { return isReady(answer); });
  // get() empties the future, so an answer can be awaited only once.
  return answer.get();
}

NestedArchives ArchiveWorkerPool::ProcessArchives(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::vector<std::future<ArchiveAnalyzeResult>> answers;
  answers.reserve(paths.size());
  for (const auto& p : paths) answers.push_back(Submit(p, p));
  return Collect(paths, answers);
}

NestedArchives ArchiveWorkerPool::Collect(const std::vector<std::string>& paths,
                                          std::vector<std::future<ArchiveAnalyzeResult>>& answers) {
  NestedArchives out;
  // A failure does not stop the loop. With a, b and c where b fails, results hold a and c, and
  // firstError is b's.
  for (size_t i = 0; i < answers.size(); ++i) {
    ArchiveAnalyzeResult answer = Await(answers[i]);
    if (answer.Error) {
      if (isNestingTooDeep(answer.Error)) continue;  // left out, warned about where it was found
      if (!out.firstError) out.firstError = answer.Error;
      // Looked for separately from firstError: if b is corrupt and c runs out of temporary
      // storage, firstError is b's and storageFailure is c's.
      if (!out.storageFailure) out.storageFailure = temporaryStorageFailureIn(answer.Error);
      continue;
    }
    if (!answer.Result) continue;
    out.results.push_back(createNestedResult(paths[i], std::move(*answer.Result)));
  }
  return out;
}

void ArchiveWorkerPool::Close() {
  // Set before draining, so that a Submit starting afterwards is refused and adds nothing to the
  // group being waited for.
  closed_ = true;
  executor_.drain(group_);
}

NestedArchives analyzeArchivesWithPool(Analyzer& analyzer, const Ctx& ctx, const std::vector<std::string>& paths,
                                       int numWorkers) {
  Ctx derived = ctx.withCancel();
  NestedArchives out;
  {
    auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(derived, analyzer, numWorkers);
    out = pool->ProcessArchives(paths);
    pool->Close();
  }
  // The answers are collected and the pool is gone by now, so this cancel cuts no analysis short.
  derived.cancel();
  return out;
}

}  // namespace tessary::analyzer
