// A whole repository checked in shares: an inventory written by `tessary
// inventory` against a loopback Artifactory, checked by four processes with
// --shard, each a machine of its own (its own cache directory) sharing one
// Redis, their reports joined by `tessary report merge` into the report of
// one process over the whole inventory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "../archives/builders.h"
#include "../inventory/fixture.h"
#include "support/background_process.h"
#include "support/fake_orvcli.h"
#include "support/redis_server.h"
#include "support/vendor_repository.h"

namespace tessary::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A repository of a thousand JARs, as the scale it is meant for; every record
// is a download, a JAR analysis and vendor requests that each wait 20 ms.
constexpr int kRecords = 1000;
constexpr int kShards = 4;
constexpr double kVendorDelaySeconds = 0.020;
// Downloads that answer 404: each is that record's failure in every report.
constexpr int kMissing = 5;
constexpr const char* kCacheKey = "a shared key of the fleet, from a secret";

std::string name(int i) { return "lib" + std::to_string(i); }
std::string jarPath(int i) { return "/artifactory/libs-release/org/example/" + name(i) + "/1.0/" + name(i) + "-1.0.jar"; }

std::string jarBytes(int i) {
  return archivetest::ZipBuilder()
      .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n")
      .add("META-INF/maven/org.example/" + name(i) + "/pom.properties",
           "groupId=org.example\nartifactId=" + name(i) + "\nversion=1.0\n")
      .add("org/example/" + name(i) + "/A.class", std::string("\xca\xfe\xba\xbe", 4) + name(i))
      .build();
}

// The artifact a vendor request is about: "lib7" of ".../org%2Fexample/lib7/1.0/...".
std::string artifactOf(const std::string& vendorTarget) {
  auto version = vendorTarget.find("/1.0/");
  if (version == std::string::npos || version == 0) return "";
  auto start = vendorTarget.rfind('/', version - 1);
  return vendorTarget.substr(start + 1, version - start - 1);
}

// A loopback Artifactory: its AQL endpoint lists the records, its download
// path serves their JARs (the last kMissing answer 404) and counts each
// download. A hook set with onDownload sees each count as it happens.
class Artifactory {
public:
  Artifactory() {
    std::vector<std::string> hits;
    for (int i = 0; i < kRecords; ++i) {
      hits.push_back(AQLHit("libs-release", "org/example/" + name(i) + "/1.0", name(i) + "-1.0.jar"));
      jars_[jarPath(i)] = i < kRecords - kMissing ? jarBytes(i) : "";
    }
    aql_ = AQLAnswer(hits);
  }

  std::string url() const { return server_.url(); }
  std::map<std::string, int> downloads() const {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  void resetCounts() {
    std::lock_guard lock(mu_);
    downloads_.clear();
    total_ = 0;
  }
  void onDownload(std::function<void(int)> hook) {
    std::lock_guard lock(mu_);
    onDownload_ = std::move(hook);
  }

private:
  Reply handle(const RecordedRequest& r) {
    if (r.method == "POST" && r.target == "/artifactory/api/search/aql") return Reply::Ok(aql_);
    auto at = jars_.find(r.target);
    if (r.method != "GET" || at == jars_.end()) return Reply::Status(404);
    int count = 0;
    std::function<void(int)> hook;
    {
      std::lock_guard lock(mu_);
      ++downloads_[r.target];
      count = ++total_;
      hook = onDownload_;
    }
    if (hook) hook(count);
    return at->second.empty() ? Reply::Status(404) : Reply::Ok(at->second);
  }

  std::map<std::string, std::string> jars_;
  std::string aql_;
  mutable std::mutex mu_;
  std::map<std::string, int> downloads_;
  int total_ = 0;
  std::function<void(int)> onDownload_;
  LoopbackServer server_{[this](const RecordedRequest& r) { return handle(r); }};
};

class Shards : public ::testing::Test {
protected:
  TestDir dir;
  VendorRepository vendor{"identity-123", "pull-token-secret"};
  Artifactory artifactory;
  RedisServer redis{dir.path() + "/redis"};
  std::string inventory;
  int machines = 0;

  void SetUp() override {
    ASSERT_TRUE(redis.ready());
    WriteFakeOrvcli(dir);
    // Every other JAR is the vendor's own build: verified by its checksum.
    for (int i = 0; i < kRecords; i += 2)
      vendor.serve(VendorRepository::MavenPath("org.example", name(i), "1.0", name(i) + "-1.0.jar"), jarBytes(i));
    vendor.delayAnswers(kVendorDelaySeconds);
    inventory = dir.path() + "/inventory.json";
    auto r = RunTessary(dir, {"inventory", "-q", "--ecosystem", "java", "-o", inventory,
                              "jfrog:" + artifactory.url() + "/artifactory/libs-release/org/example"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  std::vector<std::string> checkArgs(const std::string& report, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--ecosystems-url", vendor.url(), "--from-inventory", inventory, "-q", "-d",
                                  "-o", "json=" + report};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string shardReport(int i) const { return dir.path() + "/shard-" + std::to_string(i) + ".json"; }

  // Share i on a machine of its own: a cache directory no run used before,
  // and the fleet's Redis with its key.
  std::vector<std::string> shardArgs(int i) {
    const std::string cacheDir = dir.path() + "/machine-" + std::to_string(++machines);
    return checkArgs(shardReport(i), {"--shard", std::to_string(i) + "/" + std::to_string(kShards), "--no-cache=false",
                                      "--cache-dir", cacheDir, "--cache-url", redis.url()});
  }
  static RunOptions fleet() {
    RunOptions o;
    o.env = {{"TESSARY_CACHE_KEY", kCacheKey}};
    return o;
  }

  // The four shares at once, as four machines.
  void runShards() {
    std::vector<std::vector<std::string>> args;
    for (int i = 0; i < kShards; ++i) args.push_back(shardArgs(i));
    std::vector<RunOutput> outs(kShards);
    std::vector<std::thread> runs;
    for (int i = 0; i < kShards; ++i) runs.emplace_back([&, i] { outs[i] = RunTessary(dir, args[i], fleet()); });
    for (auto& t : runs) t.join();
    for (int i = 0; i < kShards; ++i) {
      ASSERT_EQ(outs[i].exitCode, 0) << i << outs[i].err;
      EXPECT_THAT(outs[i].err, Not(HasSubstr("Warning"))) << "share " << i << " did not reach the shared cache";
    }
  }

  RunOutput merge(std::vector<std::string> reports, const std::vector<std::string>& more = {}) {
    reports.insert(reports.begin(), {"report", "merge"});
    reports.insert(reports.end(), more.begin(), more.end());
    return RunTessary(dir, reports);
  }

  std::vector<std::string> allShardReports() const {
    return {shardReport(0), shardReport(1), shardReport(2), shardReport(3)};
  }

  // The joined report of the four shares, as JSON.
  std::string merged() {
    auto m = merge(allShardReports(), {"-d", "-o", "json"});
    EXPECT_EQ(m.exitCode, 0) << m.err;
    return m.out;
  }

  // The artifacts ("lib7") a share's report holds, results and failures alike.
  std::set<std::string> artifactsOf(int share) const {
    auto doc = nlohmann::json::parse(ReadFile(shardReport(share)));
    std::set<std::string> names;
    auto add = [&](const std::string& reference) {
      auto file = reference.rfind('/');
      names.insert(reference.substr(file + 1, reference.find("-1.0.jar") - file - 1));
    };
    for (const auto& r : doc["results"]) add(r["artifact"]);
    for (const auto& f : doc["run"]["failedInputs"]) add(f["input"]);
    return names;
  }

  std::vector<std::string> vendorTargetsSince(size_t from) const {
    auto all = vendor.targets();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
};

TEST_F(Shards, FourMachinesSharingRedisJoinIntoTheReportOfOneRun) {
  // One process over the whole inventory, without a cache: the report the
  // shares must give.
  const std::string whole = dir.path() + "/whole.json";
  auto one = RunTessary(dir, checkArgs(whole));
  ASSERT_EQ(one.exitCode, 0) << one.err;
  const std::string wholeReport = ReadFile(whole);
  auto doc = nlohmann::json::parse(wholeReport);
  ASSERT_EQ(doc["results"].size(), size_t(kRecords - kMissing));
  EXPECT_EQ(doc["run"]["inputs"], kRecords);
  EXPECT_EQ(doc["run"]["failedInputs"].size(), size_t(kMissing));
  EXPECT_EQ(doc["artifactsSummary"]["fullyVerified"], (kRecords - kMissing + 1) / 2);
  EXPECT_EQ(doc["results"][0]["artifact"], "jfrog:" + artifactory.url() + jarPath(0));
  // The evidence names the reference, not the download's temporary file.
  EXPECT_EQ(doc["results"][0]["verificationMethods"][0]["Path"], doc["results"][0]["artifact"]);
  EXPECT_FALSE(doc["run"].contains("shard"));

  // Four machines at once, cold, each with its share: every record checked
  // by exactly one of them, in its report and at the servers.
  artifactory.resetCounts();
  const size_t coldFrom = vendor.requests().size();
  ASSERT_NO_FATAL_FAILURE(runShards());
  std::set<size_t> positions;
  size_t checked = 0;
  for (int i = 0; i < kShards; ++i) {
    auto share = nlohmann::json::parse(ReadFile(shardReport(i)));
    EXPECT_EQ(share["run"]["shard"], std::to_string(i) + "/4");
    size_t size = share["results"].size() + share["run"]["failedInputs"].size();
    EXPECT_GT(size, 200u) << "a hash spreads 1,000 references over four shares";
    checked += size;
    for (const auto& r : share["results"]) positions.insert(r["position"].get<size_t>());
    for (const auto& f : share["run"]["failedInputs"]) positions.insert(f["position"].get<size_t>());
  }
  EXPECT_EQ(checked, size_t(kRecords));
  EXPECT_EQ(positions.size(), size_t(kRecords));
  auto downloads = artifactory.downloads();
  EXPECT_EQ(downloads.size(), size_t(kRecords));
  for (const auto& [target, count] : downloads) EXPECT_EQ(count, 1) << target;
  const auto coldTargets = vendorTargetsSince(coldFrom);
  std::map<std::string, int> asked;
  for (const auto& t : coldTargets) ++asked[t];
  for (const auto& [target, count] : asked) EXPECT_EQ(count, 1) << "asked by more than one share: " << target;

  const std::string joined = dir.path() + "/merged.json";
  auto m = merge(allShardReports(), {"-d", "-o", "json=" + joined});
  ASSERT_EQ(m.exitCode, 0) << m.err;
  EXPECT_EQ(ReadFile(joined), wholeReport);
  // Whatever order the reports are given in, and in the text format too.
  auto reversed = merge({shardReport(3), shardReport(2), shardReport(1), shardReport(0)}, {"-d", "-o", "json"});
  EXPECT_EQ(reversed.out, wholeReport);
  auto text = merge(allShardReports(), {"--no-color", "-d"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Fully built from source by Orvane: 498/995"));
  // The gate applies to the joined coverage.
  auto gated = merge(allShardReports(), {"-o", "json", "--fail-under", "90"});
  EXPECT_EQ(gated.exitCode, 2) << gated.err;
  EXPECT_THAT(gated.err, HasSubstr("is below 90.00%"));
  auto strict = merge(allShardReports(), {"-o", "json", "--strict"});
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_THAT(strict.err, HasSubstr("5 of 1000 inputs could not be analyzed (--strict)"));

  // The second full run, on four machines again, each with a cache
  // directory of its own that no run filled: the shared Redis answers
  // everything, and the vendor is not asked once.
  const size_t warmFrom = vendor.requests().size();
  ASSERT_NO_FATAL_FAILURE(runShards());
  EXPECT_EQ(vendor.requests().size(), warmFrom) << "the second run asked the vendor";
  EXPECT_EQ(merged(), wholeReport);

  // Share 1 killed half-way through its records, from a cold Redis, writes
  // no report; started again on another machine, it takes from Redis what
  // the killed run verified, asks the vendor the rest, and the joined report
  // is the same.
  redis.cli("FLUSHALL");
  const std::set<std::string> share1 = artifactsOf(1);
  size_t coldShare1 = 0;
  for (const auto& t : coldTargets) coldShare1 += share1.count(artifactOf(t));
  ASSERT_GT(coldShare1, 0u);
  std::filesystem::remove(shardReport(1));
  artifactory.resetCounts();
  const size_t killedFrom = vendor.requests().size();
  std::atomic<pid_t> victim{0};
  std::atomic<bool> killed{false};
  const int halfWay = static_cast<int>(share1.size() / 2);
  artifactory.onDownload([&](int count) {
    if (count >= halfWay && victim.load() > 0 && !killed.exchange(true)) ::kill(victim.load(), SIGKILL);
  });
  std::vector<std::string> argv = shardArgs(1);
  argv.insert(argv.begin(), TESSARY_BINARY);
  BackgroundProcess run(argv, dir.path() + "/killed.log", TessaryEnvironment(dir, fleet()));
  victim = run.pid();
  const int status = run.wait();
  artifactory.onDownload(nullptr);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << ReadFile(dir.path() + "/killed.log");
  EXPECT_FALSE(std::filesystem::exists(shardReport(1)));
  const size_t askedBeforeKill = vendor.requests().size() - killedFrom;
  auto missing = merge({shardReport(0), shardReport(2), shardReport(3)}, {"-o", "json"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("a shard's report is missing or cut short"));
  EXPECT_TRUE(missing.out.empty());

  const size_t restartFrom = vendor.requests().size();
  auto again = RunTessary(dir, shardArgs(1), fleet());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  const auto restartTargets = vendorTargetsSince(restartFrom);
  for (const auto& t : restartTargets) EXPECT_EQ(share1.count(artifactOf(t)), 1u) << t;
  EXPECT_GT(askedBeforeKill, 0u);
  EXPECT_LT(restartTargets.size(), coldShare1) << "the restarted share took nothing from the shared cache";
  // Only what was in flight when the share died is asked twice.
  EXPECT_LE(askedBeforeKill + restartTargets.size(), coldShare1 + 8);
  EXPECT_EQ(merged(), wholeReport);

  // Reports that cannot be joined are refused, and nothing is written.
  std::filesystem::remove(joined);
  const std::string cut = dir.path() + "/cut.json";
  std::string body = ReadFile(shardReport(2));
  dir.write("cut.json", body.substr(0, body.size() / 2));
  auto other = nlohmann::json::parse(ReadFile(shardReport(3)));
  other["run"]["toolVersion"] = "0.0.1";
  dir.write("old.json", other.dump(2));
  // Another share of another split would do as well: the settings are what is refused.
  auto elsewhere = RunTessary(dir, checkArgs(dir.path() + "/elsewhere.json",
                                             {"--shard", "3/40", "--ecosystems-url", "http://localhost:" +
                                                                                         vendor.url().substr(vendor.url().rfind(':') + 1)}));
  ASSERT_EQ(elsewhere.exitCode, 0) << elsewhere.err;
  struct Case {
    std::vector<std::string> reports;
    std::string error;
  };
  const std::vector<Case> refused = {
      {{shardReport(0), shardReport(1), cut, shardReport(3)}, "cut.json is cut short or not JSON"},
      {{shardReport(0), shardReport(1), shardReport(2), dir.path() + "/old.json"}, "different tessary versions"},
      {{shardReport(0), shardReport(1), shardReport(2), dir.path() + "/elsewhere.json"}, "different settings"},
      {{shardReport(0), shardReport(1), shardReport(2), shardReport(3), shardReport(2)}, "is one shard's report given twice?"},
      {{shardReport(0), dir.path() + "/none.json"}, "cannot read shard report"},
      {{inventory}, "is no joinable report"},
  };
  for (const auto& c : refused) {
    auto r = merge(c.reports, {"-o", "json=" + joined});
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(joined)) << c.error;
  }
}

// Shares of plain paths: the same partition, the auto form from a Kubernetes
// Indexed Job's index, and clear errors for values that name no share.
TEST(ShardValues, PlainPathsSplitAndBadValuesAreRefused) {
  TestDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    dir.write("d" + std::to_string(i) + "/readme.txt", "x");
    paths.push_back(dir.path() + "/d" + std::to_string(i));
  }
  auto run = [&](std::vector<std::string> args, const RunOptions& opts = {}) {
    args.insert(args.end(), paths.begin(), paths.end());
    return RunTessary(dir, args, opts);
  };
  size_t total = 0;
  std::vector<std::string> reports;
  for (int i = 0; i < 3; ++i) {
    auto r = run({"--shard", std::to_string(i) + "/3", "-d", "-o", "json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    total += doc["results"].size();
    reports.push_back(dir.write("s" + std::to_string(i) + ".json", r.out));
  }
  EXPECT_EQ(total, paths.size());
  auto whole = run({"--shard", "0/1", "-d", "-o", "json"});
  auto merged = RunTessary(dir, {"report", "merge", reports[0], reports[1], reports[2], "-d", "-o", "json"});
  EXPECT_EQ(merged.out, whole.out);

  RunOptions indexed;
  indexed.env = {{"JOB_COMPLETION_INDEX", "2"}};
  EXPECT_EQ(run({"--shard", "auto/3", "-d", "-o", "json"}, indexed).out, ReadFile(reports[2]));
  RunOptions variable;
  variable.env = {{"TESSARY_SHARD", "1/3"}};
  EXPECT_EQ(run({"-d", "-o", "json"}, variable).out, ReadFile(reports[1]));

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"3/3", "shard index 3 is not below the number of shards 3"},
      {"1/0", "the number of shards must be a whole number"},
      {"x/4", "the shard index must be a whole number"},
      {"-1/4", "the shard index must be a whole number"},
      {"2", "want I/N"},
      {"auto", "give the number of shards, as auto/N"},
      {"auto/4", "JOB_COMPLETION_INDEX is not set"},
  };
  for (const auto& [value, error] : bad) {
    auto r = run({"--shard", value});
    EXPECT_EQ(r.exitCode, 1) << value;
    EXPECT_THAT(r.err, HasSubstr("invalid value \"" + value + "\" for --shard: " + error)) << value;
  }
  variable.env = {{"TESSARY_SHARD", "9/4"}};
  EXPECT_THAT(run({}, variable).err, HasSubstr("for TESSARY_SHARD: shard index 9"));
}

}  // namespace
}  // namespace tessary::testing

namespace tessary::testing {
namespace {

// Records that name no file are each that record's failure, in the report
// too; the run fails when nothing was analysed, or with --strict.
TEST(FromInventory, RecordsThatNameNoFileAreFailuresNeverDropped) {
  TestDir dir;
  const std::string inv = dir.write(
      "inv.json", R"({"artifacts": [{"name": "requests", "version": "2.31.0"}, 7], "ecosystem": "python", "source": "cloudsmith:acme/libs"})");
  const std::string folder = dir.path() + "/folder";
  dir.write("folder/readme.txt", "x");

  auto none = RunTessary(dir, {"--from-inventory", inv, "-d", "-o", "json"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.err, ::testing::HasSubstr("Error analyzing " + inv + "#1:\n  a Cloudsmith Python record names no file"));
  EXPECT_THAT(none.err, ::testing::HasSubstr("no artifacts were successfully analyzed"));
  auto doc = nlohmann::json::parse(none.out);
  ASSERT_EQ(doc["run"]["failedInputs"].size(), 2u);
  EXPECT_EQ(doc["run"]["failedInputs"][1]["input"], inv + "#2");

  // Beside a path, which comes first in the list.
  auto beside = RunTessary(dir, {folder, "--from-inventory", inv, "-d", "-o", "json"});
  EXPECT_EQ(beside.exitCode, 0) << beside.err;
  doc = nlohmann::json::parse(beside.out);
  EXPECT_EQ(doc["results"][0]["position"], 0);
  EXPECT_EQ(doc["run"]["failedInputs"][0]["position"], 1);
  auto strict = RunTessary(dir, {folder, "--from-inventory", inv, "--strict"});
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_THAT(strict.err, ::testing::HasSubstr("2 of 3 inputs could not be analyzed (--strict)"));

  auto missing = RunTessary(dir, {"--from-inventory", dir.path() + "/none.json"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, ::testing::HasSubstr("cannot read inventory"));
}

}  // namespace
}  // namespace tessary::testing
