// The verdict cache through the real binary, against the loopback stand-in of
// the vendor's repository: a warm run asks nothing and reports what the cold
// run reported, answers expire, refusals are never kept, a killed run leaves
// a cache the next one reads, concurrent runs share one cache, and a shared
// Redis serves a second machine only with entries whose seal checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../archives/builders.h"
#include "support/fake_cosign.h"
#include "support/fake_orvcli.h"
#include "support/ports.h"
#include "support/python_env.h"
#include "support/redis_server.h"
#include "support/signing.h"
#include "support/vendor_repository.h"

namespace tessary {
namespace {

using archivetest::Gzip;
using archivetest::TarBuilder;
using archivetest::ZipBuilder;
using testing::RunOptions;
using testing::RunOutput;
using testing::VendorRepository;
using testing::CountOccurrences;
using testing::WithStableTemporaryNames;
using archivetest::ExampleJar;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string MavenPath(const std::string& artifact, const std::string& file) {
  return VendorRepository::MavenPath("org.example", artifact, "1.0", file);
}


class CacheEndToEnd : public ::testing::Test {
protected:
  testing::SigningSandbox box;
  VendorRepository repo{"identity-123", "pull-token-secret"};
  std::string cacheDir;

  void SetUp() override {
    testing::WriteFakeOrvcli(box.dir);
    cacheDir = box.dir.path() + "/cache-a";
  }

  RunOutput run(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), {"--ecosystems-url", repo.url()});
    if (!opts.env.count("TESSARY_CACHE_DIR")) opts.env["TESSARY_CACHE_DIR"] = cacheDir;
    opts.env["TESSARY_NO_CACHE"] = "false";
    return testing::RunTessary(box.dir, args, opts);
  }

  // One JAR of each kind of answer: proved by the vendor's bundle, by the
  // vendor's copy, by signature files beside it, unproved by a copy that
  // differs, and one the vendor never published (404); as a WAR holds them.
  // Made once: a signature made again would differ.
  std::vector<std::pair<std::string, std::string>> entries;
  const std::vector<std::pair<std::string, std::string>>& fourKindsEntries() {
    if (entries.empty()) entries = makeFourKindsEntries();
    return entries;
  }
  std::vector<std::pair<std::string, std::string>> makeFourKindsEntries() {
    std::string bundled = box.artifact("bundled-1.0.jar", ExampleJar("bundled"));
    repo.serve(MavenPath("bundled", "bundled-1.0.jar.ovn.bundle"),
               testing::CosignV1BundleJson(box.pki.sign(box.vendor, bundled), box.vendor.certPem));
    repo.serve(MavenPath("copied", "copied-1.0.jar"), ExampleJar("copied"));
    std::string differs = ExampleJar("differs");
    std::string otherCopy = differs;
    otherCopy[otherCopy.size() / 2] ^= 1;
    repo.serve(MavenPath("differs", "differs-1.0.jar"), otherCopy);
    std::string local = box.artifact("local-1.0.jar", ExampleJar("local"));
    box.signDetached(local, box.vendor);
    return {{"WEB-INF/lib/bundled-1.0.jar", testing::ReadFile(bundled)},
            {"WEB-INF/lib/copied-1.0.jar", ExampleJar("copied")},
            {"WEB-INF/lib/differs-1.0.jar", differs},
            {"WEB-INF/lib/unpublished-1.0.jar", ExampleJar("unpublished")},
            {"WEB-INF/lib/local-1.0.jar", testing::ReadFile(local)},
            {"WEB-INF/lib/local-1.0.jar.ovn.sig", testing::ReadFile(local + ".ovn.sig")},
            {"WEB-INF/lib/local-1.0.jar.ovn.crt", testing::ReadFile(local + ".ovn.crt")},
            {"WEB-INF/classes/App.class", "code"}};
  }

  std::string fourKindsWar() {
    ZipBuilder war;
    for (const auto& [name, content] : fourKindsEntries()) war.add(name, content);
    return war.write(box.dir.path() + "/app.war");
  }

  // The same files in a directory: each JAR is analysed on its own there.
  std::string fourKindsDirectory() {
    for (const auto& [name, content] : fourKindsEntries()) box.dir.write("app/" + name, content);
    return box.dir.path() + "/app";
  }

  std::string cacheInfo(RunOptions opts = {}) {
    opts.env["TESSARY_CACHE_DIR"] = cacheDir;
    auto r = testing::RunTessary(box.dir, {"cache", "info"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.out;
  }
};

// The verbose lines of a run, with the random part of temporary names made alike.
std::multiset<std::string> VerboseLines(const std::string& out) {
  std::multiset<std::string> lines;
  std::istringstream in(WithStableTemporaryNames(out));
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// The lines of `a` that `b` lacks (as many times as they are missing).
std::vector<std::string> Missing(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
  std::vector<std::string> missing;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  return missing;
}

bool StartsWithAny(const std::string& line, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (line.rfind(p, 0) == 0) return true;
  return false;
}

TEST_F(CacheEndToEnd, WarmRunAsksNothingAndReportsTheColdRunsReport) {
  std::string war = fourKindsWar();
  auto cold = run({"-o", "json", "-d", war});
  ASSERT_EQ(cold.exitCode, 0) << cold.out << cold.err;
  auto doc = nlohmann::json::parse(cold.out);
  ASSERT_EQ(doc["nestedResults"].size(), 5u) << cold.out;
  EXPECT_THAT(cold.out, HasSubstr("Checksum mismatch with Orvane repository"));
  EXPECT_THAT(cold.out, HasSubstr("Checksum matched with Orvane repository"));
  EXPECT_THAT(cold.out, HasSubstr("Java artifact signature verified"));
  const size_t coldRequests = repo.targets().size();
  const size_t coldCosign = testing::FakeCosignCalls(box.dir).size();
  ASSERT_GT(coldRequests, 0u);
  ASSERT_GT(coldCosign, 0u);

  auto warm = run({"-o", "json", "-d", war});
  ASSERT_EQ(warm.exitCode, 0) << warm.err;
  EXPECT_EQ(WithStableTemporaryNames(warm.out), WithStableTemporaryNames(cold.out));  // byte for byte, but for the temporary names
  EXPECT_EQ(repo.targets().size(), coldRequests) << "a warm run asked the vendor";
  EXPECT_EQ(testing::FakeCosignCalls(box.dir).size(), coldCosign) << "a warm run ran cosign";

  // Every format of the report is the same; verbose names each cached answer and its age.
  for (const char* format : {"text", "yaml", "csv"}) {
    auto a = run({"--no-cache", "-o", format, "-d", war});
    auto b = run({"-o", format, "-d", war});
    EXPECT_EQ(WithStableTemporaryNames(a.out), WithStableTemporaryNames(b.out)) << format;
  }
  // The WAR's analysis is kept whole: a warm run reads none of its JARs, and
  // names each answer the analysis rested on, found again with its age.
  auto warmVerbose = run({"-v", war});
  EXPECT_EQ(CountOccurrences(warmVerbose.out, "Fetching from URL"), 0u) << warmVerbose.out;
  EXPECT_THAT(warmVerbose.out, HasSubstr("Analysis of " + war + " from the cache (stored "));
  EXPECT_EQ(CountOccurrences(warmVerbose.out, "Analyzing Java artifact: "), 1u) << "the WAR's JARs were analysed";
  EXPECT_THAT(warmVerbose.out, HasSubstr("unpublished-1.0.jar: no signature files published (stored "));
  EXPECT_THAT(warmVerbose.out, HasSubstr("bundled-1.0.jar: signature verified (stored "));
  EXPECT_THAT(warmVerbose.out, HasSubstr("copied-1.0.jar: copy's digest (stored "));
  EXPECT_THAT(warmVerbose.out, HasSubstr("unpublished-1.0.jar: no copy published (stored "));
  EXPECT_THAT(warmVerbose.out, HasSubstr("Answer from the cache for cosign verify-blob "));

  // JARs analysed one by one: what the warm run says is what the cold run
  // said, but for the requests and cosign's own lines, which it does not
  // make, and the cache's lines.
  std::string dir = fourKindsDirectory();
  auto coldVerbose = run({"--no-cache", "-v", dir});
  auto warmDirectory = run({"-v", dir});
  EXPECT_EQ(CountOccurrences(warmDirectory.out, "Fetching from URL"), 0u) << warmDirectory.out;
  EXPECT_THAT(warmDirectory.out, HasSubstr("bundled-1.0.jar: signature verified (stored "));
  auto coldLines = VerboseLines(coldVerbose.out), warmLines = VerboseLines(warmDirectory.out);
  for (const auto& line : Missing(coldLines, warmLines))
    EXPECT_TRUE(line.empty() ||
                StartsWithAny(line, {"Fetching from URL: ", "Using basic auth", "Using HTTP Basic", "Found remote signature",
                                     "Getting library ecosystem credentials", "Returning cached credentials",
                                     "Successfully obtained credentials", "Processing cosign", "Cosign verification",
                                     "Using certificate identity", "Using decoded signature", "Using separate signature",
                                     "Verifying signature for ", "Using remote bundle file: "}))
        << "only in the cold run: " << line;
  for (const auto& line : Missing(warmLines, coldLines))
    EXPECT_TRUE(StartsWithAny(line, {"Answer from the cache for ", "Using remote bundle file: (from the cache)"}))
        << "only in the warm run: " << line;

  std::string info = cacheInfo();
  EXPECT_THAT(info, HasSubstr("Cache directory: " + cacheDir + "\n"));
  EXPECT_THAT(info, HasSubstr("Oldest entry: "));
  EXPECT_THAT(info, HasSubstr("Archives among them: 1\n"));  // the WAR's; a JAR of no archives keeps none
  EXPECT_THAT(info, ::testing::ContainsRegex("Last run: [1-9][0-9]* hits, 0 misses"));
  struct stat st {};
  ASSERT_EQ(::stat(cacheDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((cacheDir + "/verdicts.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// A tarball says what it holds only once it is read: its digest is taken
// beside the stream, and a warm run reads no member of it.
TEST_F(CacheEndToEnd, ATarballIsKeptWholeToo) {
  TarBuilder tar;
  for (const auto& [name, content] : fourKindsEntries()) tar.add(name, content);
  const std::string path = box.dir.write("app.tar.gz", Gzip(tar.build()));
  auto cold = run({"-o", "json", "-d", path});
  ASSERT_EQ(cold.exitCode, 0) << cold.err;
  ASSERT_EQ(nlohmann::json::parse(cold.out)["nestedResults"].size(), 5u) << cold.out;
  const size_t coldRequests = repo.targets().size();
  const size_t coldCosign = testing::FakeCosignCalls(box.dir).size();

  auto warm = run({"-v", "-o", "json", "-d", path});
  ASSERT_EQ(warm.exitCode, 0) << warm.err;
  EXPECT_EQ(WithStableTemporaryNames(warm.out), WithStableTemporaryNames(cold.out));
  EXPECT_EQ(repo.targets().size(), coldRequests);
  EXPECT_EQ(testing::FakeCosignCalls(box.dir).size(), coldCosign);
  EXPECT_THAT(warm.err, HasSubstr("Analysis of " + path + " from the cache (stored "));
  EXPECT_THAT(warm.err, HasSubstr("bundled-1.0.jar: signature verified (stored "));
  EXPECT_THAT(warm.err, Not(HasSubstr("Processing 5 nested archives"))) << "the tarball's archives were analysed";
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Two WARs analysed side by side: each one's entry holds the answers its own
// JARs used, and rests on them: once they are gone, the WAR is analysed again.
TEST_F(CacheEndToEnd, AWholeArchiveRestsOnItsOwnAnswers) {
  for (const char* name : {"alpha", "beta"}) {
    ZipBuilder war;
    for (int i = 0; i < 3; ++i) {
      std::string jar = std::string(name) + std::to_string(i);
      war.add("WEB-INF/lib/" + jar + "-1.0.jar", ExampleJar(jar));
    }
    ::mkdir((box.dir.path() + "/wars").c_str(), 0755);
    war.write(box.dir.path() + "/wars/" + name + ".war");
  }
  const std::string dir = box.dir.path() + "/wars";
  auto cold = run({"-o", "json", "-d", dir});
  ASSERT_EQ(cold.exitCode, 0) << cold.err;
  const size_t coldRequests = repo.targets().size();

  auto warm = run({"-v", dir});
  ASSERT_EQ(warm.exitCode, 0) << warm.err;
  EXPECT_EQ(repo.targets().size(), coldRequests);
  for (const char* name : {"alpha", "beta"}) {
    const std::string other = std::string(name) == "alpha" ? "beta" : "alpha";
    const std::string head = "Analysis of " + dir + "/" + name + ".war from the cache (stored ";
    size_t at = warm.out.find(head);
    ASSERT_NE(at, std::string::npos) << warm.out;
    std::istringstream block(warm.out.substr(at));
    std::string line;
    std::getline(block, line);
    int answers = 0;
    while (std::getline(block, line) && line.rfind("Answer from the cache for ", 0) == 0) {
      ++answers;
      EXPECT_THAT(line, HasSubstr("/WEB-INF/lib/" + std::string(name))) << "not the WAR's own answer";
      EXPECT_THAT(line, Not(HasSubstr("/WEB-INF/lib/" + other)));
    }
    EXPECT_EQ(answers, 3 * 2) << "each JAR's signatures and copy: " << warm.out;
  }

  // The answers gone, the archives' entries alone prove nothing.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((cacheDir + "/verdicts.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM entries WHERE CAST(key AS TEXT) NOT LIKE 'archive:%'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_THAT(cacheInfo(), HasSubstr("Entries: 2\n"));
  auto again = run({"-o", "json", "-d", dir});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(WithStableTemporaryNames(again.out), WithStableTemporaryNames(cold.out));
  EXPECT_EQ(repo.targets().size(), 2 * coldRequests) << "the WARs' JARs were not asked again";
}

TEST_F(CacheEndToEnd, NotPublishedExpiresAndVerifiedStays) {
  std::string unpublished = box.artifact("unpublished-1.0.jar", ExampleJar("unpublished"));
  std::string copied = box.artifact("copied-1.0.jar", ExampleJar("copied"));
  repo.serve(MavenPath("copied", "copied-1.0.jar"), ExampleJar("copied"));
  RunOptions shortLived;
  shortLived.env["TESSARY_CACHE_NOT_PUBLISHED_TTL"] = "3s";
  auto first = run({"-o", "json", unpublished, copied}, shortLived);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  size_t asked = repo.targets().size();
  auto again = run({"-o", "json", unpublished, copied}, shortLived);
  EXPECT_EQ(WithStableTemporaryNames(again.out), WithStableTemporaryNames(first.out));
  EXPECT_EQ(repo.targets().size(), asked);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  auto later = run({"-o", "json", unpublished, copied}, shortLived);
  EXPECT_EQ(WithStableTemporaryNames(later.out), WithStableTemporaryNames(first.out));
  auto targets = repo.targets();
  std::vector<std::string> fresh(targets.begin() + static_cast<long>(asked), targets.end());
  // The 404s are asked again; the matched copy still comes from the cache.
  EXPECT_THAT(fresh, ::testing::Contains(MavenPath("unpublished", "unpublished-1.0.jar.ovn.sig")));
  EXPECT_THAT(fresh, ::testing::Contains(MavenPath("unpublished", "unpublished-1.0.jar")));
  EXPECT_THAT(fresh, Not(::testing::Contains(MavenPath("copied", "copied-1.0.jar"))));

  // --no-cache (and its variable) asks everything again.
  auto bypass = run({"--no-cache", "-o", "json", copied});
  EXPECT_EQ(bypass.exitCode, 0);
  EXPECT_EQ(repo.targets().back(), MavenPath("copied", "copied-1.0.jar"));
}

TEST_F(CacheEndToEnd, RefusalsAndServerErrorsAreNeverKept) {
  std::string jar = box.artifact("lib-1.0.jar", ExampleJar("lib"));
  for (int status : {401, 403, 429, 500, 503}) {
    SCOPED_TRACE(status);
    for (const char* file : {"lib-1.0.jar.ovn.sig", "lib-1.0.jar.ovn.crt", "lib-1.0.jar.ovn.bundle", "lib-1.0.jar"})
      repo.answer(MavenPath("lib", file), status);
    for (int i = 0; i < 2; ++i) {
      size_t before = repo.targets().size();
      auto r = run({"-o", "json", jar});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_GT(repo.targets().size(), before) << "run " << i << " was answered from the cache";
    }
  }
  // A failed bundle request is taken for a missing bundle, but not kept as
  // the vendor's "not published".
  repo.answer(MavenPath("lib", "lib-1.0.jar.ovn.sig"), 404);
  repo.answer(MavenPath("lib", "lib-1.0.jar.ovn.crt"), 404);
  repo.answer(MavenPath("lib", "lib-1.0.jar.ovn.bundle"), 500);
  repo.answer(MavenPath("lib", "lib-1.0.jar"), 503);
  for (int i = 0; i < 2; ++i) {
    size_t before = repo.targets().size();
    EXPECT_EQ(run({"-o", "json", jar}).exitCode, 0);
    auto targets = repo.targets();
    EXPECT_THAT(std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()),
                ::testing::Contains(MavenPath("lib", "lib-1.0.jar.ovn.sig")));
  }
  // Nor is an unreachable repository's silence.
  RunOptions opts;
  opts.env = {{"TESSARY_CACHE_DIR", cacheDir}, {"TESSARY_NO_CACHE", "false"}};
  auto r = testing::RunTessary(
      box.dir, {"--ecosystems-url", "http://127.0.0.1:" + std::to_string(testing::RefusingPort()), jar}, opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(cacheInfo(), HasSubstr("Entries: 0\n"));
}

// Killed at any moment, a run leaves entries whole or absent: every later
// run reads the cache without an error and reports what a cold run does.
TEST_F(CacheEndToEnd, SigkillWhileWritingLeavesAReadableCache) {
  ZipBuilder war;
  for (int i = 0; i < 40; ++i) {
    std::string name = "lib" + std::to_string(i);
    war.add("WEB-INF/lib/" + name + "-1.0.jar", ExampleJar(name));
    if (i % 2) repo.serve(MavenPath(name, name + "-1.0.jar"), ExampleJar(name));
  }
  std::string path = war.write(box.dir.path() + "/many.war");
  auto reference = run({"--no-cache", "-o", "json", "-d", path});
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  // Killed at points spread over how long a cold run with the cache takes
  // here; the repository answers after 100 ms, so that the run's answers (and
  // the cache's writes) come over a time that the machine's speed or load
  // does not shrink below the points.
  repo.delayAnswers(0.1);
  ::system(("rm -rf '" + cacheDir + "'").c_str());
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"-o", "json", "-d", path}).exitCode, 0);
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int killedMidRun = 0;
  for (double fraction : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}) {
    const double after = whole * fraction;
    ::system(("rm -rf '" + cacheDir + "'").c_str());
    RunOptions killed;
    killed.killAfterSeconds = after;
    auto cut = run({"-o", "json", "-d", path}, killed);
    // Killed, it wrote no report (timeout's process group goes with it).
    if (cut.exitCode != 0 && cut.out.empty()) ++killedMidRun;
    auto next = run({"-o", "json", "-d", path});
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(WithStableTemporaryNames(next.out), WithStableTemporaryNames(reference.out)) << "after a kill at " << after << " s";
    EXPECT_THAT(next.err, Not(HasSubstr("Warning")));
  }
  EXPECT_GE(killedMidRun, 2) << "the runs ended before they were killed: the test proves nothing";
  repo.delayAnswers(0);
  // A row damaged on disk is a miss, never trusted.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((cacheDir + "/verdicts.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE entries SET value = replace(value, 'true', 'fals')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  size_t before = repo.targets().size();
  auto damaged = run({"-o", "json", "-d", path});
  EXPECT_EQ(damaged.exitCode, 0) << damaged.err;
  EXPECT_EQ(WithStableTemporaryNames(damaged.out), WithStableTemporaryNames(reference.out));
  EXPECT_GT(repo.targets().size(), before);
}

TEST_F(CacheEndToEnd, TenConcurrentRunsShareOneCache) {
  std::string war = fourKindsWar();
  auto reference = run({"--no-cache", "-o", "json", "-d", war});
  ASSERT_EQ(reference.exitCode, 0);
  std::vector<RunOutput> outputs(10);
  std::vector<std::thread> runs;
  for (auto& out : outputs) runs.emplace_back([&] { out = run({"-o", "json", "-d", war}); });
  for (auto& t : runs) t.join();
  for (const auto& out : outputs) {
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(WithStableTemporaryNames(out.out), WithStableTemporaryNames(reference.out));
    EXPECT_THAT(out.err, Not(HasSubstr("Warning")));
  }
  size_t before = repo.targets().size();
  auto warm = run({"-o", "json", "-d", war});
  EXPECT_EQ(WithStableTemporaryNames(warm.out), WithStableTemporaryNames(reference.out));
  EXPECT_EQ(repo.targets().size(), before);
}

TEST_F(CacheEndToEnd, InfoAndClean) {
  std::string jar = box.artifact("lib-1.0.jar", ExampleJar("lib"));
  EXPECT_THAT(cacheInfo(), HasSubstr("Entries: 0\n"));
  ASSERT_EQ(run({jar}).exitCode, 0);
  EXPECT_THAT(cacheInfo(), HasSubstr("Entries: 2\n"));  // the signatures' and the copy's 404
  RunOptions opts;
  opts.env["TESSARY_CACHE_DIR"] = cacheDir;
  auto kept = testing::RunTessary(box.dir, {"cache", "clean", "--older-than", "1h"}, opts);
  EXPECT_EQ(kept.out, "Removed 0 entries from " + cacheDir + "\n");
  auto all = testing::RunTessary(box.dir, {"cache", "clean"}, opts);
  EXPECT_EQ(all.out, "Removed 2 entries from " + cacheDir + "\n");
  EXPECT_THAT(cacheInfo(), HasSubstr("Entries: 0\n"));
  // The default place: $XDG_CACHE_HOME/tessary, else ~/.cache/tessary.
  auto defaults = testing::RunTessary(box.dir, {"cache", "info"});
  EXPECT_THAT(defaults.out, HasSubstr("Cache directory: " + box.dir.path() + "/cache/tessary\n"));
  RunOptions noXdg;
  noXdg.unset = {"XDG_CACHE_HOME"};
  auto home = testing::RunTessary(box.dir, {"cache", "info"}, noXdg);
  EXPECT_THAT(home.out, HasSubstr("Cache directory: " + box.dir.path() + "/home/.cache/tessary\n"));
}

// A wheel's provenance answer is kept like a JAR's: the verified bundle and
// the vendor's "nothing published" alike.
TEST_F(CacheEndToEnd, WheelProvenanceIsAnsweredFromTheCache) {
  ::mkdir((box.dir.path() + "/a").c_str(), 0755);
  ::mkdir((box.dir.path() + "/b").c_str(), 0755);
  std::string proved = testing::BuildWheel(box.dir.path() + "/a", {"requests", "2.31.0", "", ""});
  std::string unpublished = testing::BuildWheel(box.dir.path() + "/b", {"idna", "3.4", "", ""});
  const std::string provedName = proved.substr(proved.rfind('/') + 1);
  const std::string bundle = testing::DsseBundleJson(
      box.pki, box.pki.pythonVendor(), testing::InTotoStatementJson(provedName, testing::Sha256Hex(testing::ReadFile(proved))));
  testing::LoopbackServer wheels([&](const testing::RecordedRequest& r) {
    if (r.path == "/python/integrity/requests/2.31.0/" + provedName + "/bundle.json") return testing::Reply::Ok(bundle);
    return testing::Reply::Status(404);
  });
  RunOptions opts;
  opts.env = {{"TESSARY_CACHE_DIR", cacheDir}, {"TESSARY_NO_CACHE", "false"}};
  auto check = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--token", "t0ken", "--ecosystems-url", wheels.url()});
    return testing::RunTessary(box.dir, args, opts);
  };
  auto cold = check({"-o", "json", "-d", proved, unpublished});
  ASSERT_EQ(cold.exitCode, 0) << cold.out << cold.err;
  EXPECT_THAT(cold.out, HasSubstr("Fully verified by Orvane (signature verified)"));
  const size_t asked = wheels.requests().size();
  const size_t cosignRuns = testing::FakeCosignCalls(box.dir).size();
  auto warm = check({"-o", "json", "-d", proved, unpublished});
  EXPECT_EQ(WithStableTemporaryNames(warm.out), WithStableTemporaryNames(cold.out));
  EXPECT_EQ(wheels.requests().size(), asked);
  EXPECT_EQ(testing::FakeCosignCalls(box.dir).size(), cosignRuns);
  auto verbose = check({"-v", proved, unpublished});
  EXPECT_THAT(verbose.out, HasSubstr(provedName + ": provenance verified (stored "));
  EXPECT_THAT(verbose.out, HasSubstr(": no provenance published (stored "));
  EXPECT_THAT(verbose.out, HasSubstr("Using Python-specific certificate identity: "));
  EXPECT_EQ(wheels.requests().size(), asked);
}

// ---- The shared store --------------------------------------------------------

constexpr const char* kKey = "a shared key of the fleet, from a secret";

TEST_F(CacheEndToEnd, SharedRedisServesASecondMachine) {
  testing::RedisServer redis(box.dir.path() + "/redis");
  ASSERT_TRUE(redis.ready());
  std::string war = fourKindsWar();
  auto machine = [&](const std::string& name, const std::string& key = kKey) {
    RunOptions o;
    o.env = {{"TESSARY_CACHE_DIR", box.dir.path() + "/" + name}, {"TESSARY_CACHE_KEY", key},
             {"TESSARY_CACHE_URL", redis.url()}};
    return o;
  };
  auto first = run({"-o", "json", "-d", war}, machine("a"));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_THAT(first.err, Not(HasSubstr("Warning")));
  size_t asked = repo.targets().size();

  auto second = run({"-v", "-o", "json", "-d", war}, machine("b"));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(repo.targets().size(), asked) << "the second machine asked the vendor";
  EXPECT_THAT(second.err, HasSubstr("from the shared cache)"));
  auto quiet = run({"-o", "json", "-d", war}, machine("b"));
  EXPECT_EQ(WithStableTemporaryNames(quiet.out), WithStableTemporaryNames(first.out));

  // Under another key nothing checks: every entry is ignored, by name.
  auto otherKey = run({"-v", "-o", "json", "-d", war}, machine("c", "another key, sixteen bytes or more"));
  EXPECT_EQ(otherKey.exitCode, 0);
  EXPECT_THAT(otherKey.err, HasSubstr("Ignoring shared cache entry for "));
  EXPECT_GT(repo.targets().size(), asked);

  // Entries changed in the store are ignored too.
  std::istringstream keys(redis.cli("--scan --pattern 'tessary:verdict:*'"));
  int tampered = 0;
  for (std::string k; std::getline(keys, k);) {
    if (k.empty()) continue;
    // The value kept with its seal, one byte added (a blank the JSON reader would take).
    std::string value = redis.cli("--raw GET " + k);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    std::string file = box.dir.write("tampered", value + " ");
    redis.cli("-x SET " + k + " < " + file);
    ++tampered;
  }
  ASSERT_GT(tampered, 0);
  asked = repo.targets().size();
  auto forged = run({"-v", "-o", "json", "-d", war}, machine("d"));
  EXPECT_EQ(forged.exitCode, 0);
  EXPECT_THAT(forged.err, HasSubstr("Ignoring shared cache entry for "));
  EXPECT_GT(repo.targets().size(), asked);
  auto forgedQuiet = run({"-o", "json", "-d", war}, machine("e"));
  EXPECT_EQ(WithStableTemporaryNames(forgedQuiet.out), WithStableTemporaryNames(first.out));
}

TEST_F(CacheEndToEnd, SharedStoreRefusalsAndOutages) {
  std::string jar = box.artifact("lib-1.0.jar", ExampleJar("lib"));
  // No key: refused before anything is analysed.
  RunOptions noKey;
  noKey.env["TESSARY_CACHE_URL"] = "redis://:s3cret-pass@127.0.0.1:6399/0";
  auto refused = run({jar}, noKey);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("a shared cache needs a key to sign its entries: set TESSARY_CACHE_KEY or "
                                     "--cache-key-file"));
  EXPECT_THAT(refused.err, HasSubstr("redis://:xxxxx@127.0.0.1:6399/0"));
  EXPECT_THAT(refused.err + refused.out, Not(HasSubstr("s3cret-pass")));
  EXPECT_THAT(repo.targets(), IsEmpty());

  // A store that is down, or accepts and never answers, costs one short wait
  // and one warning line; the run goes on with its disk cache.
  auto silent = testing::ListenOnLoopback(16);
  for (int port : {testing::RefusingPort(), silent.port}) {
    SCOPED_TRACE(port);
    RunOptions down;
    down.env = {{"TESSARY_CACHE_URL", "redis://:s3cret-pass@127.0.0.1:" + std::to_string(port) + "/0"},
                {"TESSARY_CACHE_KEY", kKey}};
    ::system(("rm -rf " + cacheDir).c_str());
    auto start = std::chrono::steady_clock::now();
    auto r = run({"-o", "json", jar}, down);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(CountOccurrences(r.err, "Warning: shared cache redis://:xxxxx@127.0.0.1:"), 1u) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("s3cret-pass")));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_THAT(cacheInfo(), HasSubstr("Entries: 2\n"));
  }
}

TEST_F(CacheEndToEnd, SharedStoreWithAPassword) {
  testing::RedisServer redis(box.dir.path() + "/redis", "fleet-pass");
  ASSERT_TRUE(redis.ready());
  std::string jar = box.artifact("lib-1.0.jar", ExampleJar("lib"));
  std::string keyFile = box.dir.write("key", std::string(kKey) + "\n", 0600);
  // From the variable, with the key from a file.
  RunOptions a;
  a.env = {{"TESSARY_CACHE_DIR", box.dir.path() + "/a"}, {"TESSARY_CACHE_PASSWORD", "fleet-pass"}};
  auto first = run({"--cache-url", redis.url(), "--cache-key-file", keyFile, "-o", "json", jar}, a);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_THAT(first.err, Not(HasSubstr("Warning")));
  size_t asked = repo.targets().size();
  // From the URL.
  RunOptions b;
  b.env = {{"TESSARY_CACHE_DIR", box.dir.path() + "/b"}, {"TESSARY_CACHE_KEY", kKey}};
  auto second = run({"--cache-url", redis.url(":fleet-pass"), "-o", "json", jar}, b);
  EXPECT_EQ(second.out, first.out);
  EXPECT_THAT(second.err, Not(HasSubstr("Warning")));
  EXPECT_EQ(repo.targets().size(), asked);
  // A wrong password is one warning, masked.
  b.env["TESSARY_CACHE_DIR"] = box.dir.path() + "/c";
  auto wrong = run({"--cache-url", redis.url(":not-it"), "-o", "json", jar}, b);
  EXPECT_EQ(wrong.exitCode, 0);
  EXPECT_THAT(wrong.err, HasSubstr("Warning: shared cache redis://:xxxxx@127.0.0.1:"));
  EXPECT_THAT(wrong.err, Not(HasSubstr("not-it")));
}

// rediss://: the store's certificate is checked against the trusted roots
// (SSL_CERT_FILE here) and its name; one it cannot check is a store that is down.
TEST_F(CacheEndToEnd, SharedStoreOverTLS) {
  auto cert = testing::MakeSelfSignedCertificate(box.dir.path());
  testing::RedisServer redis(box.dir.path() + "/redis", "", &cert);
  ASSERT_TRUE(redis.ready());
  std::string jar = box.artifact("lib-1.0.jar", ExampleJar("lib"));
  const std::string url = "rediss://localhost:" + std::to_string(redis.port()) + "/0";
  RunOptions a;
  a.env = {{"TESSARY_CACHE_DIR", box.dir.path() + "/a"}, {"TESSARY_CACHE_KEY", kKey}, {"TESSARY_CACHE_URL", url},
           {"SSL_CERT_FILE", cert.certPath}};
  auto first = run({"-o", "json", jar}, a);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_THAT(first.err, Not(HasSubstr("Warning")));
  size_t asked = repo.targets().size();
  RunOptions b = a;
  b.env["TESSARY_CACHE_DIR"] = box.dir.path() + "/b";
  auto second = run({"-o", "json", jar}, b);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(repo.targets().size(), asked);
  // Without the store's root, the certificate does not check.
  RunOptions untrusted = b;
  untrusted.env["TESSARY_CACHE_DIR"] = box.dir.path() + "/c";
  untrusted.env["SSL_CERT_FILE"] = box.dir.write("empty.pem", "");
  auto refused = run({"-o", "json", jar}, untrusted);
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_THAT(refused.err, HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace tessary
