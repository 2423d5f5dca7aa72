// A whole repository checked in shares: an inventory written by `tessary
// inventory` against a loopback Artifactory, checked by four processes with
// --shard, their reports joined by `tessary report merge` into the report of
// one process over the whole inventory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../archives/builders.h"
#include "../inventory/fixture.h"
#include "support/fake_orvcli.h"
#include "support/vendor_repository.h"

namespace tessary::testing {
namespace {

using ::testing::HasSubstr;

// 200 records rather than the thousand a real repository holds: every record
// is a download, a JAR analysis and four vendor requests, and the test runs
// the whole list four times (one process, four shares, a killed share again)
// on machines with two cores.
constexpr int kRecords = 200;
// Downloads that answer 404: each is that record's failure in every report.
constexpr int kMissing = 5;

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

// A loopback Artifactory: its AQL endpoint lists the records, its download
// path serves their JARs (the last kMissing answer 404) and counts each
// download. `onDownload` sees each count as it happens.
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
  std::function<void(int)> onDownload;

private:
  Reply handle(const RecordedRequest& r) {
    if (r.method == "POST" && r.target == "/artifactory/api/search/aql") return Reply::Ok(aql_);
    auto at = jars_.find(r.target);
    if (r.method != "GET" || at == jars_.end()) return Reply::Status(404);
    int count = 0;
    {
      std::lock_guard lock(mu_);
      ++downloads_[r.target];
      count = ++total_;
    }
    if (onDownload) onDownload(count);
    return at->second.empty() ? Reply::Status(404) : Reply::Ok(at->second);
  }

  std::map<std::string, std::string> jars_;
  std::string aql_;
  mutable std::mutex mu_;
  std::map<std::string, int> downloads_;
  int total_ = 0;
  LoopbackServer server_{[this](const RecordedRequest& r) { return handle(r); }};
};

class Shards : public ::testing::Test {
protected:
  TestDir dir;
  VendorRepository vendor{"identity-123", "pull-token-secret"};
  Artifactory artifactory;
  std::string inventory;

  void SetUp() override {
    WriteFakeOrvcli(dir);
    // Every other JAR is the vendor's own build: verified by its checksum.
    for (int i = 0; i < kRecords; i += 2)
      vendor.serve(VendorRepository::MavenPath("org.example", name(i), "1.0", name(i) + "-1.0.jar"), jarBytes(i));
    inventory = dir.path() + "/inventory.json";
    auto r = RunTessary(dir, {"inventory", "-q", "--ecosystem", "java", "-o", inventory,
                              "jfrog:" + artifactory.url() + "/artifactory/libs-release/org/example"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  std::vector<std::string> checkArgs(const std::string& report, const std::vector<std::string>& more = {}) {
    // With the verdict cache the test runs otherwise leave out: the one of
    // the test's directory, shared by every run as a fleet shares Redis.
    std::vector<std::string> args{"--ecosystems-url", vendor.url(), "--from-inventory", inventory, "--no-cache=false",
                                  "-q", "-d", "-o", "json=" + report};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string shardReport(int i) const { return dir.path() + "/shard-" + std::to_string(i) + ".json"; }

  RunOutput shard(int i) { return RunTessary(dir, checkArgs(shardReport(i), {"--shard", std::to_string(i) + "/4"})); }

  RunOutput merge(std::vector<std::string> reports, const std::vector<std::string>& more = {}) {
    reports.insert(reports.begin(), {"report", "merge"});
    reports.insert(reports.end(), more.begin(), more.end());
    return RunTessary(dir, reports);
  }

  std::vector<std::string> allShardReports() const {
    return {shardReport(0), shardReport(1), shardReport(2), shardReport(3)};
  }
};

// The shell of a child started by hand, so that the test can kill it.
pid_t spawnTessary(const TestDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("PATH=", 0) == 0 || kv.rfind("TMPDIR=", 0) == 0 || kv.rfind("HOME=", 0) == 0 ||
        kv.rfind("XDG_CACHE_HOME=", 0) == 0 ||
        kv.rfind("TESSARY_", 0) == 0 || kv.rfind("ORVCLI_", 0) == 0)
      continue;
    env.push_back(kv);
  }
  const char* path = getenv("PATH");
  env.push_back("PATH=" + dir.bin() + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("TMPDIR=" + dir.tmp());
  env.push_back("HOME=" + dir.path() + "/home");
  env.push_back("XDG_CACHE_HOME=" + dir.path() + "/cache");  // as RunTessary gives it
  std::vector<std::string> argv{TESSARY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(TESSARY_BINARY, cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

TEST_F(Shards, FourSharesJoinIntoTheReportOfOneRun) {
  // One process over the whole inventory: the report the shares must give.
  const std::string whole = dir.path() + "/whole.json";
  auto one = RunTessary(dir, checkArgs(whole));
  ASSERT_EQ(one.exitCode, 0) << one.err;
  auto doc = nlohmann::json::parse(ReadFile(whole));
  ASSERT_EQ(doc["results"].size(), size_t(kRecords - kMissing));
  EXPECT_EQ(doc["run"]["inputs"], kRecords);
  EXPECT_EQ(doc["run"]["failedInputs"].size(), size_t(kMissing));
  EXPECT_EQ(doc["artifactsSummary"]["fullyVerified"], (kRecords - kMissing + 1) / 2);
  EXPECT_EQ(doc["results"][0]["artifact"], "jfrog:" + artifactory.url() + jarPath(0));
  // The evidence names the reference, not the download's temporary file.
  EXPECT_EQ(doc["results"][0]["verificationMethods"][0]["Path"], doc["results"][0]["artifact"]);
  EXPECT_FALSE(doc["run"].contains("shard"));

  // Four processes at once, each with its share, sharing the verdict cache
  // (on disk here, the runs having one home) that the whole run filled.
  artifactory.resetCounts();
  const size_t askedBefore = vendor.requests().size();
  std::vector<RunOutput> outs(4);
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) runs.emplace_back([&, i] { outs[i] = shard(i); });
  for (auto& t : runs) t.join();
  size_t checked = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(outs[i].exitCode, 0) << i << outs[i].err;
    auto share = nlohmann::json::parse(ReadFile(shardReport(i)));
    EXPECT_EQ(share["run"]["shard"], std::to_string(i) + "/4");
    size_t size = share["results"].size() + share["run"]["failedInputs"].size();
    EXPECT_GT(size, 30u) << "a hash spreads 200 references over four shares";
    checked += size;
  }
  EXPECT_EQ(checked, size_t(kRecords));
  // Each record downloaded by exactly one share.
  auto downloads = artifactory.downloads();
  EXPECT_EQ(downloads.size(), size_t(kRecords));
  for (const auto& [target, count] : downloads) EXPECT_EQ(count, 1) << target;
  EXPECT_EQ(vendor.requests().size(), askedBefore) << "every answer came from the cache";

  const std::string merged = dir.path() + "/merged.json";
  auto m = merge(allShardReports(), {"-d", "-o", "json=" + merged});
  ASSERT_EQ(m.exitCode, 0) << m.err;
  EXPECT_EQ(ReadFile(merged), ReadFile(whole));
  // Whatever order the reports are given in, and in the text format too.
  auto reversed = merge({shardReport(3), shardReport(2), shardReport(1), shardReport(0)}, {"-d", "-o", "json"});
  EXPECT_EQ(reversed.out, ReadFile(whole));
  auto text = merge(allShardReports(), {"--no-color", "-d"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("Fully built from source by Orvane: 98/195"), std::string::npos);
  // The gate applies to the joined coverage.
  auto gated = merge(allShardReports(), {"-o", "json", "--fail-under", "90"});
  EXPECT_EQ(gated.exitCode, 2) << gated.err;
  EXPECT_THAT(gated.err, HasSubstr("is below 90.00%"));
  auto strict = merge(allShardReports(), {"-o", "json", "--strict"});
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_THAT(strict.err, HasSubstr("5 of 200 inputs could not be analyzed (--strict)"));

  // A share killed half-way writes no report; started again, the joined
  // report is the same.
  std::filesystem::remove(shardReport(1));
  artifactory.resetCounts();
  std::atomic<pid_t> victim{0};
  artifactory.onDownload = [&](int count) {
    if (count == 10 && victim.load() > 0) ::kill(victim.load(), SIGKILL);
  };
  victim = spawnTessary(dir, checkArgs(shardReport(1), {"--shard", "1/4"}));
  int status = 0;
  ASSERT_EQ(::waitpid(victim.load(), &status, 0), victim.load());
  artifactory.onDownload = nullptr;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(std::filesystem::exists(shardReport(1)));
  auto missing = merge({shardReport(0), shardReport(2), shardReport(3)}, {"-o", "json"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("a shard's report is missing or cut short"));
  EXPECT_TRUE(missing.out.empty());
  auto again = shard(1);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  auto rejoined = merge(allShardReports(), {"-d", "-o", "json=" + merged});
  ASSERT_EQ(rejoined.exitCode, 0) << rejoined.err;
  EXPECT_EQ(ReadFile(merged), ReadFile(whole));

  // Reports that cannot be joined are refused, and nothing is written.
  std::filesystem::remove(merged);
  const std::string cut = dir.path() + "/cut.json";
  std::string body = ReadFile(shardReport(2));
  dir.write("cut.json", body.substr(0, body.size() / 2));
  auto other = nlohmann::json::parse(ReadFile(shardReport(3)));
  other["run"]["toolVersion"] = "0.0.1";
  dir.write("old.json", other.dump(2));
  auto digest = RunTessary(dir, checkArgs(dir.path() + "/elsewhere.json",
                                          {"--shard", "3/4", "--ecosystems-url", "http://localhost:" +
                                                                                      vendor.url().substr(vendor.url().rfind(':') + 1)}));
  ASSERT_EQ(digest.exitCode, 0) << digest.err;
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
    auto r = merge(c.reports, {"-o", "json=" + merged});
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(merged)) << c.error;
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
