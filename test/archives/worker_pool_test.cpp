// The nested-archive pool: answers in submission order whatever order the
// work finishes in, every task answered also after the context ended, and
// workers started only as needed.

#include <chrono>
#include <future>

#include "analyzer/worker_pool.h"
#include "fixture.h"

using namespace tessary;
using namespace tessary::analyzer;
using namespace tessary::archivetest;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class WorkerPoolTest : public ArchiveTest {
protected:
  // A ZIP large enough that its analysis takes clearly longer than a small one's.
  std::string slowZip(const std::string& name) {
    std::string p = path(name);
    ZipBuilder zip;
    for (int i = 0; i < 40; ++i) zip.add("part" + std::to_string(i) + ".bin", std::string(1 << 20, static_cast<char>('a' + i % 26)));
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
  for (int i = 0; i < 30; ++i) zip.add("p" + std::to_string(i), std::string(1 << 20, 'q'));
  ZipEntrySpec broken;
  broken.name = "last.bin";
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
  EXPECT_EQ(pool->startedWorkers(), 0) << "an empty list leaves the pool untouched";
  pool->Close();

  auto wide = ArchiveWorkerPool::NewArchiveWorkerPool(Ctx::Background(), *analyzer, 10);
  auto out = wide->ProcessArchives({smallZip("one.zip")});
  EXPECT_EQ(out.results.size(), 1u);
  EXPECT_EQ(wide->startedWorkers(), 1);
  wide->Close();
  wide->Close();  // a second Close does nothing
  auto late = wide->Submit(path("one.zip"), "one");
  ASSERT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "answered, not queued";
  EXPECT_TRUE(late.get().Error);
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
  EXPECT_EQ(pool->startedWorkers(), 0);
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
