// Image layers analysed once, through the real binary: a warm run reports
// what the cold run reported without reading the layers (no blob fetched from
// a real registry, no tar run for a tarball), a rebuilt image analyses only
// its changed layer, a layer's entry lives as long as the first answer in it,
// a layer with a refused lookup is never kept, and a damaged entry is a miss.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../archives/builders.h"
#include "daemon_fixture.h"
#include "fixtures.h"
#include "registry_fixture.h"
#include "support/fake_orvcli.h"
#include "support/python_env.h"
#include "support/signing.h"
#include "support/vendor_repository.h"

namespace tessary::image {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tessary::testing::LoopbackServer;
using tessary::testing::RecordedRequest;
using tessary::testing::Reply;
using tessary::testing::RunOptions;
using tessary::testing::RunOutput;
using tessary::testing::VendorRepository;
using tessary::testing::CountOccurrences;
using tessary::testing::WithStableTemporaryNames;
using archivetest::ExampleJar;

std::string MavenPath(const std::string& artifact, const std::string& file) {
  return VendorRepository::MavenPath("org.example", artifact, "1.0", file);
}


struct LayerRow {
  std::string key, value;
  int64_t stored = 0, expires = 0;
};

// The layer entries of the cache's database.
std::vector<LayerRow> LayerRows(const std::string& database) {
  sqlite3* db = nullptr;
  std::vector<LayerRow> rows;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT key, value, stored, expires FROM entries WHERE substr(key, 1, 6) = CAST('layer:' AS BLOB)", -1,
                     &q, nullptr);
  auto blob = [&](int col) {
    return std::string(static_cast<const char*>(sqlite3_column_blob(q, col)),
                       static_cast<size_t>(sqlite3_column_bytes(q, col)));
  };
  while (q && sqlite3_step(q) == SQLITE_ROW)
    rows.push_back({blob(0), blob(1), sqlite3_column_int64(q, 2), sqlite3_column_int64(q, 3)});
  sqlite3_finalize(q);
  sqlite3_close(db);
  return rows;
}

// Replaces an entry's value with its row check made anew, so that only what
// reads the value can tell it is damaged.
void RewriteValue(const std::string& database, const std::string& key, const std::string& value) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  uint64_t keySize = key.size();
  EVP_DigestUpdate(ctx, &keySize, sizeof keySize);
  EVP_DigestUpdate(ctx, key.data(), key.size());
  EVP_DigestUpdate(ctx, value.data(), value.size());
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE entries SET value = ?, check_sum = ? WHERE key = ?", -1, &q, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(q, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(q, 2, md, 16, SQLITE_TRANSIENT);
  sqlite3_bind_blob(q, 3, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
  sqlite3_finalize(q);
  sqlite3_close(db);
}

class LayerCacheEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    tessary::testing::WriteFakeOrvcli(box.dir);
    cacheDir = box.dir.path() + "/cache-a";
    tarLog = box.dir.path() + "/tar.log";
    box.dir.writeProgram("tar", "#!/bin/sh\necho \"$@\" >> '" + tarLog + "'\nexec /usr/bin/tar \"$@\"\n");
  }

  // A layer tree holding the named JARs below opt/<layer>/.
  std::string layer(const std::string& name, const std::vector<std::string>& jars) const {
    std::string d = box.dir.path() + "/layers/" + name;
    fs::create_directories(d + "/opt/" + name);
    for (const auto& jar : jars) std::ofstream(d + "/opt/" + name + "/" + jar + "-1.0.jar") << ExampleJar(jar);
    return d;
  }

  // An image tarball in the layout `docker save` writes, base layer first.
  std::string image(const std::vector<std::string>& layers) const {
    std::string out = box.dir.path() + "/image-" + std::to_string(images_++) + ".tar";
    std::string cmd = "'" TESSARY_SOURCE_DIR "/test/image/make-image' '" + out + "'";
    for (const auto& l : layers) cmd += " '" + l + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  // Verbose lines go to standard error while the report has standard
  // output, else to standard output: `lines` has them either way.
  struct Run : RunOutput {
    std::string lines;
  };
  Run run(std::vector<std::string> args, RunOptions opts = {}) const {
    args.insert(args.begin(), {"--ecosystems-url", repo.url()});
    opts.env["TESSARY_CACHE_DIR"] = cacheDir;
    opts.env["TESSARY_NO_CACHE"] = "false";
    opts.env.emplace("DOCKER_HOST", "unix://" + box.dir.path() + "/no-docker.sock");
    opts.env.emplace("DOCKER_CONFIG", box.dir.path() + "/docker");
    Run r{tessary::testing::RunTessary(box.dir, args, opts), {}};
    r.lines = r.out + r.err;
    return r;
  }

  size_t tarRuns() const {
    std::istringstream log(tessary::testing::ReadFile(tarLog));
    size_t n = 0;
    for (std::string line; std::getline(log, line);) n += !line.empty();
    return n;
  }

  std::string database() const { return cacheDir + "/verdicts.sqlite"; }
  // "-o json=<file>" for a verbose run, whose lines go to standard output.
  std::string reportFile() const { return "json=" + box.dir.path() + "/report.json"; }
  std::string report() const { return tessary::testing::ReadFile(box.dir.path() + "/report.json"); }

  tessary::testing::SigningSandbox box;
  VendorRepository repo{"identity-123", "pull-token-secret"};
  std::string cacheDir, tarLog;
  mutable int images_ = 0;
};

// The warm run of an image tarball: the same detailed report as the cold run,
// no layer unpacked, nothing asked of the vendor; one line per layer says
// where its analysis came from. The same layers in a rebuilt image whose top
// layer changed, and below another base: only the new layers are read.
TEST_F(LayerCacheEndToEnd, WarmRunReadsNoLayerAndARebuiltImageOnlyItsNewLayers) {
  std::string base = layer("base", {"alpha", "beta"}), mid = layer("mid", {"gamma"}), top = layer("top", {"delta"});
  std::string first = "docker-archive:" + image({base, mid, top});
  auto cold = run({"-o", "json", "-d", first});
  ASSERT_EQ(cold.exitCode, 0) << cold.err;
  size_t coldTar = tarRuns(), coldAsked = repo.targets().size();
  ASSERT_EQ(coldTar, 3u);
  ASSERT_GT(coldAsked, 0u);

  auto warm = run({"-v", "-o", reportFile(), "-d", first});
  ASSERT_EQ(warm.exitCode, 0) << warm.err;
  EXPECT_EQ(WithStableTemporaryNames(report()), WithStableTemporaryNames(cold.out));
  EXPECT_EQ(tarRuns(), coldTar) << "a warm run unpacked a layer";
  EXPECT_EQ(repo.targets().size(), coldAsked) << "a warm run asked the vendor";
  for (int n = 1; n <= 3; ++n)
    EXPECT_THAT(warm.lines, ::testing::ContainsRegex("Layer " + std::to_string(n) +
                                                   "/3 analysis from the cache \\(stored [0-9]+s ago\\)"));
  EXPECT_EQ(CountOccurrences(warm.lines, "analysis from the cache"), 3u) << warm.lines;

  // Rebuilt: the top layer changed. Then the old top layer below a new base.
  std::string changed = layer("changed", {"delta", "epsilon"});
  auto rebuilt = run({"-v", "-o", "json", "-d", "docker-archive:" + image({base, mid, changed})});
  ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
  EXPECT_EQ(tarRuns(), coldTar + 1);
  EXPECT_EQ(CountOccurrences(rebuilt.lines, "analysis from the cache"), 2u) << rebuilt.lines;
  EXPECT_EQ(CountOccurrences(rebuilt.lines, "Found nested archive in image layer: "), 2u) << rebuilt.lines;
  EXPECT_THAT(rebuilt.lines, HasSubstr("/layer-2/opt/changed/epsilon-1.0.jar"));

  std::string moved = "docker-archive:" + image({layer("other", {}), top});
  auto below = run({"-v", "-o", reportFile(), "-d", moved});
  ASSERT_EQ(below.exitCode, 0) << below.err;
  EXPECT_THAT(below.lines, HasSubstr("Layer 2/2 analysis from the cache"));
  auto doc = nlohmann::json::parse(report());
  ASSERT_EQ(doc["nestedResults"].size(), 1u) << below.out;
  EXPECT_EQ(doc["nestedResults"][0]["location"], moved + "!/layer-1/opt/top/delta-1.0.jar");

  auto bypass = run({"--no-cache", "-v", "-o", "json", first});
  EXPECT_EQ(CountOccurrences(bypass.lines, "analysis from the cache"), 0u);
  auto info = run({"cache", "info"});
  EXPECT_THAT(info.out, HasSubstr("Image layers among them: 5\n"));
  auto clean = run({"cache", "clean"});
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  EXPECT_THAT(run({"cache", "info"}).out, HasSubstr("Image layers among them: 0\n"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// A layer holding a "not published" answer lives as long as that answer; a
// layer with a refused lookup is never kept, and is analysed (and asked
// about) again; an entry that does not read is a miss, analysed again.
TEST_F(LayerCacheEndToEnd, EntriesLiveAsLongAsTheirFirstAnswerAndRefusalsAreNeverKept) {
  for (const char* file : {"refused-1.0.jar.ovn.sig", "refused-1.0.jar.ovn.crt", "refused-1.0.jar.ovn.bundle",
                           "refused-1.0.jar"})
    repo.answer(MavenPath("refused", file), 401);
  std::string input = "docker-archive:" + image({layer("unpublished", {"unpublished"}), layer("refused", {"refused"})});
  RunOptions ttl;
  ttl.env["TESSARY_CACHE_NOT_PUBLISHED_TTL"] = "2h";
  auto cold = run({"-v", "-o", reportFile(), "-d", input}, ttl);
  ASSERT_EQ(cold.exitCode, 0) << cold.err;
  std::string coldReport = WithStableTemporaryNames(report());
  EXPECT_THAT(cold.lines, HasSubstr("Layer 1 not kept in the cache: not everything in it was answered"));
  auto rows = LayerRows(database());
  ASSERT_EQ(rows.size(), 1u) << cold.lines;
  EXPECT_NEAR(static_cast<double>(rows[0].expires - rows[0].stored), 2 * 3600 * 1000.0, 60 * 1000.0)
      << "the layer expires with its 404, not with the verified answers' 30 days";

  size_t asked = repo.targets().size();
  auto again = run({"-v", "-o", reportFile(), "-d", input}, ttl);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(WithStableTemporaryNames(report()), coldReport);
  EXPECT_THAT(again.lines, HasSubstr("Layer 1/2 analysis from the cache"));
  EXPECT_THAT(again.lines, Not(HasSubstr("Layer 2/2 analysis from the cache")));
  auto targets = repo.targets();
  std::vector<std::string> fresh(targets.begin() + static_cast<long>(asked), targets.end());
  EXPECT_THAT(fresh, ::testing::Contains(MavenPath("refused", "refused-1.0.jar.ovn.sig")));
  EXPECT_THAT(fresh, Not(::testing::Contains(MavenPath("unpublished", "unpublished-1.0.jar.ovn.sig"))));

  // Damaged past the store's own row check: read, found wanting, analysed again.
  std::string damaged = rows[0].value;
  damaged[damaged.size() / 2] ^= 0x55;
  RewriteValue(database(), rows[0].key, damaged);
  size_t tarBefore = tarRuns();
  auto afterDamage = run({"-v", "-o", reportFile(), "-d", input}, ttl);
  ASSERT_EQ(afterDamage.exitCode, 0) << afterDamage.err;
  EXPECT_EQ(CountOccurrences(afterDamage.lines, "analysis from the cache"), 0u) << afterDamage.lines;
  EXPECT_EQ(tarRuns(), tarBefore + 2);
  EXPECT_EQ(WithStableTemporaryNames(report()), coldReport);
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Python environments are judged against the whole image on every run: a
// virtual environment in the top layer whose site-packages is a link into
// the base layer still finds its packages there when the base layer's
// analysis comes from the cache (the base is unpacked for it, its JAR is not
// analysed again), and the report is the cold run's.
TEST_F(LayerCacheEndToEnd, EnvironmentsAreJudgedAgainstTheWholeImage) {
  std::string base = layer("base", {"alpha"});
  box.dir.write("layers/base/usr/lib/python3/dist-packages/own-1.0.dist-info/METADATA", "Name: own\nVersion: 1.0\n");
  box.dir.write("layers/base/usr/lib/python3/dist-packages/own-1.0.dist-info/sboms/sbom.spdx.json",
                tessary::testing::SpdxJson({"Tool: orvane-rebuilder"}, "own"));
  auto venvLayer = [&](const std::string& name) {
    std::string d = layer(name, {});
    box.dir.write("layers/" + name + "/opt/venv/pyvenv.cfg", "home = /usr/bin\n");
    fs::create_directories(d + "/opt/venv/lib/python3.11");
    fs::create_symlink("/usr/lib/python3/dist-packages", d + "/opt/venv/lib/python3.11/site-packages");
    return d;
  };
  auto cold = run({"-o", "json", "-d", "docker-archive:" + image({base, venvLayer("top")})});
  ASSERT_EQ(cold.exitCode, 0) << cold.err;
  auto coldDoc = nlohmann::json::parse(cold.out);
  ASSERT_EQ(coldDoc["artifactVerificationCoverage"].get<double>(), 100.0) << cold.out;

  // The same base below a new top layer with the same environment.
  std::string input = "docker-archive:" + image({base, venvLayer("rebuilt")});
  auto rebuilt = run({"-v", "-o", reportFile(), "-d", input});
  ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
  EXPECT_THAT(rebuilt.lines, HasSubstr("Layer 1/2 analysis from the cache"));
  EXPECT_THAT(rebuilt.lines, Not(HasSubstr("Found nested archive in image layer: ")));
  EXPECT_THAT(rebuilt.lines, HasSubstr("Analyzing 1 Python environments found across all layers..."));
  std::string rebuiltReport = report();
  auto doc = nlohmann::json::parse(rebuiltReport);
  EXPECT_EQ(doc["artifactVerificationCoverage"].get<double>(), 100.0) << rebuiltReport;
  EXPECT_EQ(doc["nestedResults"].size(), coldDoc["nestedResults"].size());
  auto warm = run({"-v", "-o", reportFile(), "-d", input});
  EXPECT_EQ(CountOccurrences(warm.lines, "analysis from the cache"), 2u) << warm.lines;
  EXPECT_EQ(tarRuns(), 2u + 2u + 2u) << "the cached layers are unpacked for the environment";
  EXPECT_EQ(WithStableTemporaryNames(report()), WithStableTemporaryNames(rebuiltReport));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// From the Docker daemon the export still comes whole (the Engine API gives
// the image as one stream), but a cached layer in it is not unpacked.
TEST_F(LayerCacheEndToEnd, DaemonExportsUnpackNoCachedLayer) {
  testing::Dockerd dockerd(box.dir.path() + "/d");
  if (!dockerd.unavailable().empty()) GTEST_SKIP() << dockerd.unavailable();
  dockerd.load(image({layer("d0", {"alpha"}), layer("d1", {"beta"})}));
  RunOptions daemon;
  daemon.env["DOCKER_HOST"] = dockerd.host();
  auto cold = run({"-o", "json", "-d", "test/app:1"}, daemon);
  ASSERT_EQ(cold.exitCode, 0) << cold.out << cold.err;
  size_t coldTar = tarRuns();
  ASSERT_EQ(coldTar, 2u);
  auto warm = run({"-v", "-o", reportFile(), "-d", "test/app:1"}, daemon);
  ASSERT_EQ(warm.exitCode, 0) << warm.lines;
  EXPECT_THAT(warm.lines, HasSubstr("Using locally available image"));
  EXPECT_EQ(CountOccurrences(warm.lines, "analysis from the cache"), 2u) << warm.lines;
  EXPECT_EQ(tarRuns(), coldTar);
  EXPECT_EQ(WithStableTemporaryNames(report()), WithStableTemporaryNames(cold.out));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// The shared store carries layers as it carries answers, sealed: a second
// machine with an empty disk cache reads no layer either.
TEST_F(LayerCacheEndToEnd, TheSharedStoreCarriesLayersToASecondMachine) {
  if (std::system("command -v redis-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "redis-server is not installed";
  int port = testing::FreePort();
  testing::BackgroundProcess redis({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save",
                                    "", "--appendonly", "no", "--dir", box.dir.path()},
                                   box.dir.path() + "/redis.log");
  std::string ping = "redis-cli -p " + std::to_string(port) + " ping 2>/dev/null | grep -q PONG";
  for (int i = 0; i < 100 && std::system(ping.c_str()) != 0; ++i) usleep(50 * 1000);
  ASSERT_EQ(std::system(ping.c_str()), 0) << "redis-server did not start";
  RunOptions shared;
  shared.env = {{"TESSARY_CACHE_URL", "redis://127.0.0.1:" + std::to_string(port) + "/0"},
                {"TESSARY_CACHE_KEY", "a key of sixteen bytes or more"}};
  std::string input = "docker-archive:" + image({layer("s0", {"alpha"}), layer("s1", {"beta"})});
  auto first = run({"-o", "json", "-d", input}, shared);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  size_t tar = tarRuns();
  cacheDir = box.dir.path() + "/cache-b";
  auto second = run({"-v", "-o", reportFile(), "-d", input}, shared);
  ASSERT_EQ(second.exitCode, 0) << second.lines;
  EXPECT_EQ(CountOccurrences(second.lines, "analysis from the cache (stored "), 2u) << second.lines;
  EXPECT_EQ(CountOccurrences(second.lines, "ago, from the shared cache)"), 2u) << second.lines;
  EXPECT_EQ(tarRuns(), tar);
  EXPECT_EQ(WithStableTemporaryNames(report()), WithStableTemporaryNames(first.out));
}

// An OCI layout of `layers` (tar files), gzip-compressed, for a registry.
std::string OciLayout(const std::string& dir, const std::vector<std::string>& tars) {
  std::string script = R"PY(
import gzip, hashlib, json, os, sys
out, tars = sys.argv[1], sys.argv[2:]
os.makedirs(out + "/blobs/sha256", exist_ok=True)
def blob(data):
    h = hashlib.sha256(data).hexdigest()
    open(out + "/blobs/sha256/" + h, "wb").write(data)
    return "sha256:" + h
layers, ids = [], []
for t in tars:
    raw = open(t, "rb").read()
    ids.append("sha256:" + hashlib.sha256(raw).hexdigest())
    packed = gzip.compress(raw, mtime=0)
    layers.append({"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "digest": blob(packed), "size": len(packed)})
config = json.dumps({"architecture": os.environ["ARCH"], "os": "linux", "rootfs": {"type": "layers", "diff_ids": ids}}).encode()
manifest = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
    "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": blob(config), "size": len(config)},
    "layers": layers}).encode()
index = {"schemaVersion": 2, "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
    "digest": blob(manifest), "size": len(manifest)}]}
open(out + "/index.json", "w").write(json.dumps(index))
open(out + "/oci-layout", "w").write('{"imageLayoutVersion":"1.0.0"}')
)PY";
  std::vector<std::string> args = {dir};
  args.insert(args.end(), tars.begin(), tars.end());
  tessary::testing::RunPython("import os, subprocess\nos.environ['ARCH'] = subprocess.run(['dpkg', "
                              "'--print-architecture'], capture_output=True, text=True).stdout.strip() or 'amd64'\n" +
                                  script,
                              args);
  return dir;
}

// Pulled from a real registry whose blobs are served by a store that counts
// them: the warm run fetches the configuration, never a layer.
TEST_F(LayerCacheEndToEnd, WarmPullFetchesNoLayerBlob) {
  if (!testing::HaveRegistry()) GTEST_SKIP() << "docker-registry is not installed";
  std::string storage;
  LoopbackServer blobs([&](const RecordedRequest& r) {
    std::string data = testing::Slurp(storage + r.path);
    return data.empty() ? Reply::Status(404) : Reply::Ok(data);
  });
  testing::RegistryConfig config;
  config.redirectBaseURL = blobs.url("localhost") + "/";
  testing::Registry registry(box.dir, config);
  storage = registry.storage();
  std::vector<std::string> tars;
  for (const auto& [name, jars] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"r0", {"alpha"}}, {"r1", {"beta", "gamma"}}, {"r2", {"delta"}}}) {
    std::string tar = box.dir.path() + "/" + name + ".tar";
    ASSERT_EQ(std::system(("/usr/bin/tar --sort=name --mtime=@0 --owner=0 --group=0 -cf '" + tar + "' -C '" +
                           layer(name, jars) + "' .")
                              .c_str()),
              0);
    tars.push_back(tar);
  }
  registry.push(OciLayout(box.dir.path() + "/layout", tars), "tessary/layers", "1");
  std::string reference = registry.host() + "/tessary/layers:1";

  auto cold = run({"-o", "json", "-d", reference});
  ASSERT_EQ(cold.exitCode, 0) << cold.out << cold.err;
  auto layerRequests = [&] {
    size_t n = 0;
    // A blob whose stored bytes are gzip (the layers, not the configuration).
    for (const auto& r : blobs.requests()) {
      std::string data = testing::Slurp(storage + r.path);
      n += data.size() > 2 && data[0] == '\x1f' && data[1] == '\x8b';
    }
    return n;
  };
  size_t coldLayers = layerRequests();
  EXPECT_GE(coldLayers, 3u);

  auto warm = run({"-v", "-o", reportFile(), "-d", reference});
  ASSERT_EQ(warm.exitCode, 0) << warm.err;
  EXPECT_EQ(WithStableTemporaryNames(report()), WithStableTemporaryNames(cold.out));
  EXPECT_EQ(CountOccurrences(warm.lines, "analysis from the cache"), 3u) << warm.lines;
  EXPECT_EQ(layerRequests(), coldLayers) << "a warm run downloaded a layer";
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

}  // namespace
}  // namespace tessary::image
