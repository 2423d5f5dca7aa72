#include "analyzer/worker_pool.h"

#include <exception>
#include <system_error>

#include "analyzer/analyzer.h"
#include "analyzer/archive_support.h"

namespace tessary::analyzer {
namespace {

std::future<ArchiveAnalyzeResult> answeredAtOnce(const std::string& path, const std::string& name, Error why) {
  std::promise<ArchiveAnalyzeResult> promise;
  promise.set_value(ArchiveAnalyzeResult{path, name, std::nullopt, std::move(why)});
  return promise.get_future();
}

}  // namespace

ArchiveWorkerPool::ArchiveWorkerPool(Ctx ctx, ArchiveTaskFunction task, int numWorkers)
    : ctx_(std::move(ctx)),
      task_(std::move(task)),
      numWorkers_(numWorkers > 0 ? numWorkers : 1),
      capacity_(2 * static_cast<size_t>(numWorkers_)) {}

std::unique_ptr<ArchiveWorkerPool> ArchiveWorkerPool::NewArchiveWorkerPool(Ctx ctx, ArchiveTaskFunction task,
                                                                           int numWorkers) {
  return std::unique_ptr<ArchiveWorkerPool>(new ArchiveWorkerPool(std::move(ctx), std::move(task), numWorkers));
}

std::unique_ptr<ArchiveWorkerPool> ArchiveWorkerPool::NewArchiveWorkerPool(Ctx ctx, Analyzer& analyzer,
                                                                           int numWorkers) {
  return NewArchiveWorkerPool(
      std::move(ctx), [&analyzer](const Ctx& c, const std::string& path) { return analyzer.Analyze(c, path); },
      numWorkers);
}

ArchiveWorkerPool::~ArchiveWorkerPool() { Close(); }

int ArchiveWorkerPool::startedWorkers() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool ArchiveWorkerPool::ensureWorkerLocked(Error& why) {
  // Threads are started on demand: a pool with one archive in it (the usual
  // case deep inside nested archives) costs one thread, not numWorkers.
  if (static_cast<size_t>(idle_) > tasks_.size() || static_cast<int>(workers_.size()) >= numWorkers_) return true;
  try {
    workers_.emplace_back([this] { work(); });
    ++started_;
  } catch (const std::system_error& e) {
    if (workers_.empty()) {
      why = Error::New(std::string("failed to start worker: ") + e.what());
      return false;
    }
  }
  return true;
}

std::future<ArchiveAnalyzeResult> ArchiveWorkerPool::Submit(const std::string& path, const std::string& name) {
  if (Error e = ctx_.err()) return answeredAtOnce(path, name, e);

  std::promise<ArchiveAnalyzeResult> promise;
  auto answer = promise.get_future();
  {
    std::unique_lock lock(mu_);
    if (closed_) return answeredAtOnce(path, name, Error::New("worker pool is closed"));
    Error why;
    if (!ensureWorkerLocked(why)) return answeredAtOnce(path, name, why);
    // Workers keep taking tasks after the context ends (answering them at
    // once), so room always comes back.
    notFull_.wait(lock, [&] { return tasks_.size() < capacity_ || closed_; });
    if (closed_) return answeredAtOnce(path, name, Error::New("worker pool is closed"));
    tasks_.push_back(ArchiveAnalyzeTask{path, name, std::move(promise)});
  }
  notEmpty_.notify_one();
  return answer;
}

void ArchiveWorkerPool::work() {
  for (;;) {
    ArchiveAnalyzeTask task;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      notEmpty_.wait(lock, [&] { return !tasks_.empty() || closed_; });
      --idle_;
      if (tasks_.empty()) return;  // closed and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    notFull_.notify_one();

    ArchiveAnalyzeResult answer{task.Path, task.Name, std::nullopt, {}};
    if (Error e = ctx_.err()) {
      answer.Error = e;
    } else {
      try {
        auto result = task_(ctx_, task.Path);
        if (result) answer.Result = std::move(*result);
        else answer.Error = result.error();
      } catch (const std::exception& thrown) {
        answer.Error = Error::New(std::string("nested analysis failed: ") + thrown.what());
      }
    }
    task.Result.set_value(std::move(answer));
  }
}

NestedArchives ArchiveWorkerPool::ProcessArchives(const std::vector<std::string>& paths) {
  NestedArchives out;
  if (paths.empty()) return out;
  std::vector<std::future<ArchiveAnalyzeResult>> answers;
  answers.reserve(paths.size());
  for (const auto& p : paths) answers.push_back(Submit(p, p));
  for (size_t i = 0; i < answers.size(); ++i) {
    ArchiveAnalyzeResult answer = answers[i].get();
    if (answer.Error) {
      if (!out.firstError) out.firstError = answer.Error;
      if (!out.storageFailure) out.storageFailure = temporaryStorageFailureIn(answer.Error);
      continue;
    }
    if (!answer.Result) continue;
    out.results.push_back(createNestedResult(paths[i], std::move(*answer.Result)));
  }
  return out;
}

void ArchiveWorkerPool::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    workers.swap(workers_);
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  for (auto& w : workers) w.join();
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
  derived.cancel();
  return out;
}

}  // namespace tessary::analyzer
