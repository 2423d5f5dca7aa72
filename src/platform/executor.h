#pragma once
// An executor of a fixed number of threads, started together, for jobs that
// post jobs of their own and wait for them. Work is queued in groups (one per
// pool of workers), each with a limit on how many of its jobs run at once. A
// worker that waits for a group helps by running that group's queued jobs
// itself, so a chain of nested jobs deeper than the thread count never
// deadlocks, and a thread's stack only ever holds one chain of nesting.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"

namespace tessary {

class Executor {
public:
  // Starts `body` on a new thread and returns what joins it. The seam through
  // which tests make thread creation fail.
  using ThreadLauncher = std::function<Expected<std::function<void()>>(std::function<void()> body)>;
  // Threads with stacks roomy enough for the deepest allowed nesting.
  static ThreadLauncher DefaultLauncher();
  // TESSARY_WORKER_THREADS when it is a number from 1 to MaxThreads(),
  // otherwise the number of cores (at least 2) plus 8: much of a run waits on
  // the vendor's repository rather than on a core, and a worker waiting on an
  // answer holds its thread. Fewer when the descriptor limit (ulimit -n)
  // leaves room for fewer: four for each worker beyond sixteen.
  static int DefaultThreads();
  // Twice the cores plus 14: with the main thread and the spinner's, a run
  // never has more than twice the cores plus 16 threads.
  static int MaxThreads();

  // An executor of `threads` threads (at least 1); none runs before start().
  explicit Executor(int threads, ThreadLauncher launcher = DefaultLauncher());
  // Stops the threads once their jobs are done and joins them.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Starts every thread, once. When one cannot be started, those already
  // running are stopped and every later call returns the same error.
  Status start();
  int threads() const { return threads_; }

  // The nesting depth of the job running on the calling thread (0 outside
  // any job); jobs posted from it run one level deeper.
  static int currentDepth();

  // Sets the calling thread's nesting depth for its lifetime (for work that
  // nests on a thread of its own, outside the executor).
  class DepthScope {
  public:
    explicit DepthScope(int depth);
    ~DepthScope();
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

  private:
    int previous_;
  };

  struct Group;
  // A group whose jobs run at most `limit` at once (at least 1).
  std::shared_ptr<Group> newGroup(int limit);
  // Queues `job` in `group`. The executor must have been started.
  void post(const std::shared_ptr<Group>& group, std::function<void()> job);
  // Returns once `done()` holds (it is checked under the executor's lock and
  // again after every job of any group ends). On one of this executor's
  // threads the caller runs the group's queued jobs meanwhile; elsewhere it
  // only waits.
  void helpUntil(const std::shared_ptr<Group>& group, const std::function<bool()>& done);
  // Returns once every job posted to the group has ended, helping as above.
  void drain(const std::shared_ptr<Group>& group);
  // The most of the group's jobs that ever ran at once.
  int peakRunning(const std::shared_ptr<Group>& group) const;

private:
  struct Job {
    std::function<void()> run;
    int depth = 0;
  };
  void workerLoop();
  bool eligibleLocked(const Group& g) const;
  Job takeLocked(const std::shared_ptr<Group>& g);
  void finishLocked(const std::shared_ptr<Group>& g);
  void stopAndJoin();

  const int threads_;
  const ThreadLauncher launcher_;

  mutable std::mutex mu_;
  std::condition_variable workAvailable_;
  std::condition_variable jobFinished_;
  std::deque<std::shared_ptr<Group>> ready_;  // groups that may start a job
  bool started_ = false;
  bool stopping_ = false;
  Error startFailure_;
  std::vector<std::function<void()>> joiners_;
};

}  // namespace tessary
