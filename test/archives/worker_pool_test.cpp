// The nested-archive pool: answers in submission order whatever order the
// work finishes in, every task answered also after the context ended, and
// workers started only as needed. The first tests drive the pool with a fake
// task function whose tasks finish when the test says, so order and
// cancellation are proven without relying on timing; the later ones run real
// analyses.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "analyzer/worker_pool.h"
#include "support/http_server.h"
#include "fixture.h"
#include "platform/gcc_string_warnings.h"

using namespace tessary;
using namespace tessary::analyzer;
using namespace tessary::archivetest;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Tasks named "0", "1", ... that each wait until the test releases them, so
// the test decides the order in which the work finishes. Task i answers a
// result whose Details is "result i", or fails when listed in `failing`.
class GatedTasks {
public:
  GatedTasks(size_t count, std::vector<size_t> failing)
      : started_(static_cast<std::ptrdiff_t>(count)), gates_(count), finished_(count), failing_(std::move(failing)) {
    for (auto& g : gates_) opened_.push_back(g.get_future().share());
    for (auto& f : finished_) done_.push_back(f.get_future());
  }

  ArchiveTaskFunction function() {
    return [this](const Ctx&, const std::string& path) -> Expected<Result> {
      size_t i = std::stoul(path);
      started_.count_down();
      opened_[i].wait();
      {
        std::lock_guard lock(mu_);
        finishOrder_.push_back(i);
      }
      Expected<Result> out = Result{};
      out->Details = "result " + path;
      if (std::find(failing_.begin(), failing_.end(), i) != failing_.end()) out = Fail("task " + path + " failed");
      finished_[i].set_value();
      return out;
    };
  }

  // Waits until every task is running at once.
  void waitAllStarted() { started_.wait(); }
  // Lets task i finish and waits until it has.
  void release(size_t i) {
    gates_[i].set_value();
    done_[i].wait();
  }
  std::vector<size_t> finishOrder() {
    std::lock_guard lock(mu_);
    return finishOrder_;
  }

private:
  std::latch started_;
  std::vector<std::promise<void>> gates_;
  std::vector<std::shared_future<void>> opened_;
  std::vector<std::promise<void>> finished_;
  std::vector<std::future<void>> done_;
  std::vector<size_t> failing_;
  std::mutex mu_;
  std::vector<size_t> finishOrder_;
};

TEST(WorkerPoolSeam, AnswersFollowSubmissionOrderWhateverOrderTheWorkFinishes) {
  const std::vector<size_t> releaseOrder{3, 0, 4, 1, 2};
  GatedTasks tasks(releaseOrder.size(), /*failing=*/{1, 3});
  // As many threads and workers as tasks, so all run at once and only the
  // releases order them.
  Executor executor(5);
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(Ctx::Background(), tasks.function(), 5, executor);
  auto processed = std::async(std::launch::async, [&] { return pool->ProcessArchives({"0", "1", "2", "3", "4"}); });
  tasks.waitAllStarted();
  for (size_t i : releaseOrder) tasks.release(i);
  NestedArchives out = processed.get();
  pool->Close();

  EXPECT_THAT(tasks.finishOrder(), ElementsAreArray(releaseOrder));
  std::vector<std::string> paths, details;
  for (const auto& n : out.results) {
    paths.push_back(n.Path);
    details.push_back(n.Details);
  }
  EXPECT_THAT(paths, ElementsAreArray({"0", "2", "4"})) << "failed tasks are left out";
  EXPECT_THAT(details, ElementsAreArray({"result 0", "result 2", "result 4"})) << "each answer is its own task's";
  ASSERT_TRUE(out.firstError);
  EXPECT_EQ(out.firstError.message(), "task 1 failed") << "the first failure in submission order, not in time";
}

TEST(WorkerPoolSeam, CancellingAnswersEveryTaskAndRunsNoFurtherWork) {
  Ctx ctx = Ctx::Background().withCancel();
  std::promise<void> firstStarted, gate;
  std::future<void> started = firstStarted.get_future();
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> calls{0};
  // One task at a time, so the others wait in the queue while the first runs.
  Executor executor(2);
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(
      ctx,
      [&](const Ctx& taskCtx, const std::string&) -> Expected<Result> {
        if (calls.fetch_add(1) == 0) firstStarted.set_value();
        opened.wait();
        if (Error e = taskCtx.err()) return Fail(e);
        return Result{};
      },
      1, executor);

  std::vector<std::future<ArchiveAnalyzeResult>> answers;
  answers.push_back(pool->Submit("p0", "task-0"));
  started.wait();
  answers.push_back(pool->Submit("p1", "task-1"));
  answers.push_back(pool->Submit("p2", "task-2"));
  // These wait for room (or, once the context has ended, are answered at once).
  auto submitter = std::async(std::launch::async, [&] {
    std::vector<std::future<ArchiveAnalyzeResult>> more;
    for (int i = 3; i < 8; ++i) more.push_back(pool->Submit("p" + std::to_string(i), "task-" + std::to_string(i)));
    return more;
  });
  ctx.cancel();
  gate.set_value();
  ASSERT_EQ(submitter.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Submit found room again";
  for (auto& f : submitter.get()) answers.push_back(std::move(f));

  ASSERT_EQ(answers.size(), 8u);
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ArchiveAnalyzeResult a = answers[i].get();
    EXPECT_EQ(a.Name, "task-" + std::to_string(i));
    EXPECT_FALSE(a.Result);
    ASSERT_TRUE(a.Error) << a.Name;
    EXPECT_EQ(a.Error.message(), "context canceled") << a.Name;
  }
  pool->Close();
  EXPECT_EQ(calls.load(), 1) << "no task starts once the context has ended";
}

TEST(WorkerPoolSeam, AThrowingTaskBecomesThatTasksError) {
  Executor executor(2);
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(
      Ctx::Background(),
      [](const Ctx&, const std::string& path) -> Expected<Result> {
        if (path == "bad") throw std::runtime_error("boom");
        return Result{};
      },
      2, executor);
  NestedArchives out = pool->ProcessArchives({"good", "bad", "good"});
  pool->Close();
  ASSERT_EQ(out.results.size(), 2u);
  ASSERT_TRUE(out.firstError);
  EXPECT_EQ(out.firstError.message(), "nested analysis failed: boom");
}

TEST(WorkerPoolSeam, NoMoreThanThePoolsLimitRunAtOnceOnALargerExecutor) {
  Executor executor(6);
  std::atomic<int> running{0}, most{0};
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(
      Ctx::Background(),
      [&](const Ctx&, const std::string& path) -> Expected<Result> {
        int now = running.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        running.fetch_sub(1);
        Result r;
        r.Details = path;
        return r;
      },
      2, executor);
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) paths.push_back(std::to_string(i));
  NestedArchives out = pool->ProcessArchives(paths);
  pool->Close();
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(pool->peakRunning(), 2);
  std::vector<std::string> details;
  for (const auto& n : out.results) details.push_back(n.Details);
  EXPECT_THAT(details, ElementsAreArray(paths));
}

// Archives of archives, faked: the task for path "<k>" analyses `width`
// children "<k-1>" through a pool of its own on the same executor, as the
// analysis of a ZIP does, down to the leaves at "0". Each task checks that
// it runs at the nesting depth its place in the tree gives it.
class NestedTasks {
public:
  NestedTasks(Executor& executor, int levels, int width) : executor_(executor), levels_(levels), width_(static_cast<size_t>(width)) {}

  ArchiveTaskFunction function() {
    return [this](const Ctx& ctx, const std::string& path) -> Expected<Result> {
      int remaining = std::stoi(path);
      if (Executor::currentDepth() != levels_ - remaining + 1) wrongDepth_.fetch_add(1);
      if (onLeaf_ && remaining == 0) onLeaf_();
      Result r;
      if (remaining == 0) return r;
      auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(ctx, function(), 3, executor_);
      NestedArchives nested = pool->ProcessArchives(std::vector<std::string>(width_, std::to_string(remaining - 1)));
      pool->Close();
      if (Error e = ctx.err()) return Fail(e);
      if (nested.firstError) return Fail(nested.firstError);
      r.NestedResults = std::move(nested.results);
      return r;
    };
  }
  void onLeaf(std::function<void()> f) { onLeaf_ = std::move(f); }
  int wrongDepth() const { return wrongDepth_.load(); }

private:
  Executor& executor_;
  const int levels_;
  const size_t width_;
  std::function<void()> onLeaf_;
  std::atomic<int> wrongDepth_{0};
};

int CountLeaves(const std::vector<NestedResult>& nested) {
  int n = 0;
  for (const auto& child : nested) n += child.NestedResults.empty() ? 1 : CountLeaves(child.NestedResults);
  return n;
}

TEST(WorkerPoolSeam, NestingDeeperThanTheThreadsNeverDeadlocks) {
  struct Case {
    int threads, levels, width, leaves;
  };
  for (const Case& c : {Case{1, 40, 1, 1}, Case{2, 12, 2, 4096}, Case{2, 6, 3, 729}, Case{3, 8, 2, 256}}) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", levels " + std::to_string(c.levels) + ", width " +
                 std::to_string(c.width));
    Executor executor(c.threads);
    NestedTasks tasks(executor, c.levels, c.width);
    auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(Ctx::Background(), tasks.function(), 3, executor);
    // From a thread of its own, so that a deadlock fails the test instead of hanging it.
    auto run = std::async(std::launch::async, [&] { return pool->ProcessArchives({std::to_string(c.levels)}); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "deadlocked";
    NestedArchives out = run.get();
    pool->Close();
    ASSERT_FALSE(out.firstError) << out.firstError.message();
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(CountLeaves(out.results), c.leaves);
    EXPECT_EQ(tasks.wrongDepth(), 0);
  }
}

TEST(WorkerPoolSeam, CancellingDuringNestingEndsEveryLevelWithTheContextsError) {
  Executor executor(2);
  Ctx ctx = Ctx::Background().withCancel();
  NestedTasks tasks(executor, 8, 3);
  std::atomic<int> leaves{0};
  tasks.onLeaf([&] {
    if (leaves.fetch_add(1) == 5) ctx.cancel();
  });
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(ctx, tasks.function(), 3, executor);
  auto run = std::async(std::launch::async, [&] { return pool->ProcessArchives({"8", "8"}); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "deadlocked";
  NestedArchives out = run.get();
  pool->Close();
  EXPECT_THAT(out.results, IsEmpty()) << "a run cut short is never a result";
  ASSERT_TRUE(out.firstError);
  EXPECT_EQ(out.firstError.message(), "context canceled");
  EXPECT_LT(leaves.load(), 3 * 3 * 3 * 3 * 3 * 3 * 3 * 3) << "the work below stopped";
}

// Starts the first `allowed` threads for real and fails the next one, as a
// process at its thread limit would.
struct LimitedLauncher {
  int allowed;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Executor::ThreadLauncher launcher() {
    return [allowed = allowed, calls = calls](std::function<void()> body) -> Expected<std::function<void()>> {
      if (calls->fetch_add(1) >= allowed) return Fail("pthread_create: resource temporarily unavailable");
      return Executor::DefaultLauncher()(std::move(body));
    };
  }
};

TEST(WorkerPoolSeam, AWorkerThatCannotStartIsAnErrorNeverADroppedTask) {
  LimitedLauncher limit{1};
  Executor executor(3, limit.launcher());
  std::atomic<int> calls{0};
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(
      Ctx::Background(),
      [&](const Ctx&, const std::string&) -> Expected<Result> {
        calls.fetch_add(1);
        return Result{};
      },
      3, executor);
  NestedArchives out = pool->ProcessArchives({"a", "b"});
  pool->Close();
  EXPECT_THAT(out.results, IsEmpty());
  ASSERT_TRUE(out.firstError);
  EXPECT_EQ(out.firstError.message(),
            "failed to start worker thread 2 of 3: pthread_create: resource temporarily unavailable");
  EXPECT_EQ(calls.load(), 0) << "the thread that did start was stopped again";
  Status again = executor.start();
  ASSERT_FALSE(again) << "the failure stays";
  EXPECT_EQ(again.error().message(), out.firstError.message());
  EXPECT_EQ(limit.calls->load(), 2) << "no second attempt";
}

// The run's thread count: the cores plus eight for workers that wait on the
// network, or the setting when it is a number within the bound.
TEST(WorkerPoolSeam, ThreadCountFromTheCoresOrItsSetting) {
  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int fallback = cores + 8;
  EXPECT_EQ(Executor::MaxThreads(), 2 * cores + 14);
  struct Case {
    std::string setting;
    int threads;
  } cases[] = {
      {"", fallback}, {"1", 1}, {"7", 7}, {std::to_string(2 * cores + 14), 2 * cores + 14},
      {std::to_string(2 * cores + 15), fallback}, {"0", fallback}, {"-3", fallback}, {"4x", fallback}, {" 4", fallback},
  };
  for (const auto& c : cases) {
    tessary::testing::ScopedEnv env;
    if (c.setting.empty()) env.unset("TESSARY_WORKER_THREADS");
    else env.set("TESSARY_WORKER_THREADS", c.setting);
    EXPECT_EQ(Executor::DefaultThreads(), c.threads) << "'" << c.setting << "'";
  }
}

class WorkerPoolTest : public ArchiveTest {
protected:
  // A ZIP large enough that its analysis takes clearly longer than a small one's.
  std::string slowZip(const std::string& name) {
    std::string p = path(name);
    ZipBuilder zip;
    for (int i = 0; i < 40; ++i) zip.add("part" + std::to_string(i) + ".zip", std::string(1 << 20, static_cast<char>('a' + i % 26)));
    zip.write(p);
    return p;
  }
  std::string smallZip(const std::string& name) {
    std::string p = path(name);
    WriteBytes(p, SmallZip());
    return p;
  }
};

TEST_F(WorkerPoolTest, AnswersComeInSubmissionOrder) {
  std::vector<std::string> paths{slowZip("00-slow.zip")};
  for (int i = 1; i < 12; ++i) paths.push_back(smallZip((i < 10 ? "0" : "") + std::to_string(i) + "-small.zip"));
  auto analyzer = newAnalyzer();
  for (int run = 0; run < 3; ++run) {
    NestedArchives out = analyzeArchivesWithPool(*analyzer, Ctx::Background(), paths, 3);
    EXPECT_FALSE(out.firstError);
    std::vector<std::string> got;
    for (const auto& n : out.results) got.push_back(n.Path);
    EXPECT_THAT(got, ElementsAreArray(paths));
  }
}

TEST_F(WorkerPoolTest, FailuresAreLeftOutAndTheFirstInPathOrderIsReported) {
  // The first failure in path order is slow (a bad CRC at the very end of a
  // large archive); the second fails at once.
  std::string slowBad = path("slow-bad.zip");
  ZipBuilder zip;
  // Archive names: only archives are extracted from a ZIP.
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  for (int i = 0; i < 30; ++i) zip.add("p" + std::to_string(i) + ".zip", std::string(1 << 20, 'q'));
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  ZipEntrySpec broken;
  broken.name = "last.jar";
  broken.data = "data";
  broken.crc = 1;
  zip.addEntry(broken).write(slowBad);
  std::string good = smallZip("good.zip");
  std::string missing = path("missing.zip");

  auto analyzer = newAnalyzer();
  NestedArchives out = analyzeArchivesWithPool(*analyzer, Ctx::Background(), {good, slowBad, missing, good}, 3);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].Path, good);
  EXPECT_EQ(out.results[1].Path, good);
  ASSERT_TRUE(out.firstError);
  EXPECT_THAT(out.firstError.message(), HasSubstr("CRC error")) << "not the missing file, which failed sooner";
}

TEST_F(WorkerPoolTest, WorkersStartOnlyAsNeeded) {
  auto analyzer = newAnalyzer();
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(Ctx::Background(), *analyzer, 0);
  EXPECT_EQ(pool->numWorkers(), 1);
  EXPECT_THAT(pool->ProcessArchives({}).results, IsEmpty());
  EXPECT_EQ(pool->peakRunning(), 0) << "an empty list leaves the pool untouched";
  pool->Close();

  auto wide = ArchiveWorkerPool::NewArchiveWorkerPool(Ctx::Background(), *analyzer, 10);
  auto out = wide->ProcessArchives({smallZip("one.zip")});
  EXPECT_EQ(out.results.size(), 1u);
  EXPECT_EQ(wide->peakRunning(), 1);
  wide->Close();
  wide->Close();  // a second Close does nothing
  auto late = wide->Submit(path("one.zip"), "one");
  ASSERT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "answered, not queued";
  EXPECT_TRUE(late.get().Error);
}

TEST_F(WorkerPoolTest, ARunWhoseWorkersCannotStartFailsAtOnce) {
  LimitedLauncher limit{0};
  auto analyzer = newAnalyzer({WithExecutor(std::make_shared<Executor>(2, limit.launcher()))});
  std::string outer = path("outer.zip");
  ZipBuilder().add("inner.zip", SmallZip(), kStored).write(outer);
  auto result = analyzer->Analyze(Ctx::Background(), outer);
  ASSERT_FALSE(result) << "not a report without the nested archive";
  EXPECT_THAT(result.error().message(), HasSubstr("failed to start worker thread 1 of 2"));
}

TEST_F(WorkerPoolTest, AnEndedContextAnswersEveryTaskAtOnce) {
  auto analyzer = newAnalyzer();
  Ctx ctx = Ctx::Background().withCancel();
  ctx.cancel();
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(ctx, *analyzer, 3);
  std::string zip = smallZip("a.zip");
  NestedArchives out = pool->ProcessArchives(std::vector<std::string>(20, zip));
  EXPECT_THAT(out.results, IsEmpty());
  ASSERT_TRUE(out.firstError);
  EXPECT_EQ(out.firstError.message(), "context canceled");
  EXPECT_EQ(pool->peakRunning(), 0);
  pool->Close();
}

TEST_F(WorkerPoolTest, CancellingMidwayStillAnswersEverything) {
  auto analyzer = newAnalyzer();
  Ctx ctx = Ctx::Background().withCancel();
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(ctx, *analyzer, 1);
  std::string slow = slowZip("slow.zip");
  std::vector<std::future<ArchiveAnalyzeResult>> answers;
  // More tasks than the queue holds (2 x 1), so some Submit calls wait for room.
  auto submitter = std::async(std::launch::async, [&] {
    for (int i = 0; i < 8; ++i) answers.push_back(pool->Submit(slow, "slow-" + std::to_string(i)));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ctx.cancel();
  ASSERT_EQ(submitter.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Submit found room again";
  int canceled = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto a = answers[i].get();
    EXPECT_EQ(a.Name, "slow-" + std::to_string(i));
    if (a.Error && a.Error.message() == "context canceled") ++canceled;
  }
  EXPECT_GE(canceled, 5);
  pool->Close();
}

}  // namespace
