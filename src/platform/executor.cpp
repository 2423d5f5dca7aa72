#include "platform/executor.h"

#include "platform/cpus.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "platform/errno.h"

namespace tessary {

struct Executor::Group {
  explicit Group(int l) : limit(l) {}
  const int limit;
  int running = 0;
  int peak = 0;
  bool listed = false;  // in ready_
  std::deque<Job> pending;
};

namespace {

// Nested jobs run one inside another on a worker's stack (a waiting job runs
// its children): the stack must hold the deepest chain its users allow. It is
// only reserved address space until used.
constexpr size_t kWorkerStackBytes = 64u << 20;

thread_local int tlsDepth = 0;
thread_local const Executor* tlsExecutor = nullptr;

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Executor::ThreadLauncher Executor::DefaultLauncher() {
  return [](std::function<void()> body) -> Expected<std::function<void()>> {
    pthread_attr_t attr;
    if (int err = ::pthread_attr_init(&attr)) return Fail("pthread_attr_init: " + ErrnoText(err));
    ::pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread{};
    int err = ::pthread_create(&thread, &attr, runBody, owned.get());
    ::pthread_attr_destroy(&attr);
    if (err != 0) return Fail("pthread_create: " + ErrnoText(err));
    owned.release();  // the thread owns it now
    return std::function<void()>([thread] { ::pthread_join(thread, nullptr); });
  };
}

namespace {
int cores() { return std::max(2, UsableCPUs()); }

// What one busy worker may hold open at once (the archive it reads, a file it
// writes out, its kept connection to the vendor, a child's pipes), and what
// the rest of the process keeps (standard streams, the input, the signal and
// spinner plumbing, a local Maven index being read).
constexpr rlim_t kDescriptorsPerWorker = 4;
constexpr rlim_t kDescriptorsReserved = 16;

// The most workers the descriptor limit (ulimit -n) leaves room for, at
// least one: under a low limit the run is slower rather than short of
// descriptors, which would fail it.
int workersTheDescriptorLimitAllows() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
  const rlim_t spare = lim.rlim_cur > kDescriptorsReserved ? lim.rlim_cur - kDescriptorsReserved : 0;
  return static_cast<int>(std::clamp<rlim_t>(spare / kDescriptorsPerWorker, 1, std::numeric_limits<int>::max()));
}
}  // namespace

int Executor::MaxThreads() { return 2 * cores() + 14; }

int Executor::DefaultThreads() {
  std::string setting = environment::Get("TESSARY_WORKER_THREADS");
  int wanted = 0;
  auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), wanted);
  if (!setting.empty() && ec == std::errc() && end == setting.data() + setting.size() && wanted >= 1 &&
      wanted <= MaxThreads())
    return wanted;
  return std::min(cores() + 8, workersTheDescriptorLimitAllows());
}

Executor::Executor(int threads, ThreadLauncher launcher)
    : threads_(std::max(1, threads)), launcher_(std::move(launcher)) {}

Executor::~Executor() { stopAndJoin(); }

int Executor::currentDepth() { return tlsDepth; }

Executor::DepthScope::DepthScope(int depth) : previous_(tlsDepth) { tlsDepth = depth; }
Executor::DepthScope::~DepthScope() { tlsDepth = previous_; }

Status Executor::start() {
  std::unique_lock lock(mu_);
  if (started_) return StatusOf(startFailure_);
  started_ = true;
  for (int i = 0; i < threads_; ++i) {
    auto joiner = launcher_([this] { workerLoop(); });
    if (!joiner) {
      // A run with fewer threads than it was given would still finish, but a
      // limit that silently shrinks hides the fault: the run fails instead.
      startFailure_ = Error::Wrap(joiner.error(), "failed to start worker thread " + std::to_string(i + 1) + " of " +
                                                      std::to_string(threads_));
      break;
    }
    joiners_.push_back(std::move(*joiner));
  }
  if (!startFailure_) return {};
  Error failure = startFailure_;
  stopping_ = true;
  std::vector<std::function<void()>> joiners;
  joiners.swap(joiners_);
  lock.unlock();  // the workers take the lock to leave
  workAvailable_.notify_all();
  for (auto& join : joiners) join();
  return Fail(failure);
}

void Executor::stopAndJoin() {
  std::vector<std::function<void()>> joiners;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    joiners.swap(joiners_);
  }
  workAvailable_.notify_all();
  for (auto& join : joiners) join();
}

std::shared_ptr<Executor::Group> Executor::newGroup(int limit) { return std::make_shared<Group>(std::max(1, limit)); }

bool Executor::eligibleLocked(const Group& g) const { return !g.pending.empty() && g.running < g.limit; }

Executor::Job Executor::takeLocked(const std::shared_ptr<Group>& g) {
  Job job = std::move(g->pending.front());
  g->pending.pop_front();
  ++g->running;
  g->peak = std::max(g->peak, g->running);
  return job;
}

void Executor::finishLocked(const std::shared_ptr<Group>& g) {
  --g->running;
  if (eligibleLocked(*g) && !g->listed) {
    g->listed = true;
    ready_.push_back(g);
    workAvailable_.notify_one();
  }
  jobFinished_.notify_all();
}

void Executor::post(const std::shared_ptr<Group>& group, std::function<void()> job) {
  std::lock_guard lock(mu_);
  group->pending.push_back(Job{std::move(job), tlsDepth + 1});
  if (eligibleLocked(*group) && !group->listed) {
    group->listed = true;
    ready_.push_back(group);
  }
  workAvailable_.notify_one();
  jobFinished_.notify_all();  // a helping owner may run it
}

void Executor::workerLoop() {
  tlsExecutor = this;
  std::unique_lock lock(mu_);
  for (;;) {
    workAvailable_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;  // stopping, nothing left
    std::shared_ptr<Group> g = std::move(ready_.front());
    ready_.pop_front();
    g->listed = false;
    if (!eligibleLocked(*g)) continue;  // its owner ran the jobs meanwhile
    Job job = takeLocked(g);
    // Round robin: the group waits behind the others for its next job.
    if (eligibleLocked(*g)) {
      g->listed = true;
      ready_.push_back(g);
      workAvailable_.notify_one();
    }
    lock.unlock();
    {
      DepthScope scope(job.depth);
      job.run();
    }
    job.run = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    finishLocked(g);
  }
}

void Executor::helpUntil(const std::shared_ptr<Group>& group, const std::function<bool()>& done) {
  const bool mayRunJobs = tlsExecutor == this;
  std::unique_lock lock(mu_);
  for (;;) {
    if (done()) return;
    if (mayRunJobs && eligibleLocked(*group)) {
      // Only this group's jobs: they are this job's children, so the stack
      // grows with the nesting and never with unrelated work.
      Job job = takeLocked(group);
      lock.unlock();
      {
        DepthScope scope(job.depth);
        job.run();
      }
      job.run = nullptr;
      lock.lock();
      finishLocked(group);
      continue;
    }
    jobFinished_.wait(lock);
  }
}

void Executor::drain(const std::shared_ptr<Group>& group) {
  helpUntil(group, [&] { return group->pending.empty() && group->running == 0; });
}

int Executor::peakRunning(const std::shared_ptr<Group>& group) const {
  std::lock_guard lock(mu_);
  return group->peak;
}

}  // namespace tessary
