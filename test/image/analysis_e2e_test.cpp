// Image analysis through the real binary: image tarballs built by make-image
// from plain trees (and hand-made hostile layers), a real registry on
// loopback, the real dockerd where it starts, and the real tar (wrapped only
// to record how it is called or to take a capability away from it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "analyzer/image_layers.h"
#include "daemon_fixture.h"
#include "fixtures.h"
#include "platform/strings.h"
#include "registry_fixture.h"
#include "support/python_env.h"
#include "support/signing.h"

extern char** environ;

namespace tessary::image {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tessary::testing::RunOutput;
using tessary::testing::RunPython;
using tessary::testing::RunTessary;
using namespace tessary::image::testing;

// A ZIP that the Java analysis opens (unverified: no signature, no coordinates).
void writeJar(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  RunPython("import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\\n')\n",
            {path});
}

nlohmann::json jsonReport(const RunOutput& run) {
  auto start = run.out.find('{');
  if (start == std::string::npos) return {};
  return nlohmann::json::parse(run.out.substr(start), nullptr, false);
}

std::vector<std::string> nestedPaths(const nlohmann::json& report) {
  std::vector<std::string> paths;
  for (const auto& n : report.value("nestedResults", nlohmann::json::array())) paths.push_back(n["path"]);
  return paths;
}

// Whether `pid` still runs (a killed child not yet reaped by whoever
// inherited it counts as gone).
bool Alive(int pid) {
  std::string stat = tessary::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Checks that none of the processes whose ids `log` lists is still running;
// returns how many it lists.
int ExpectNoneAlive(const std::string& log) {
  std::istringstream pids(tessary::testing::ReadFile(log));
  int pid = 0, started = 0;
  while (pids >> pid) {
    ++started;
    EXPECT_FALSE(Alive(pid)) << "process " << pid << " survived the analysis";
  }
  return started;
}

class ImageAnalysis : public ::testing::Test {
protected:
  // A layer tree below the test directory.
  std::string layer(const std::string& name) const {
    std::string d = box.dir.path() + "/layers/" + name;
    fs::create_directories(d);
    return d;
  }

  // The image tarball of `layers` (directories or tar files), base first.
  std::string image(const std::vector<std::string>& layers) const {
    std::string out = box.dir.path() + "/image-" + std::to_string(images_++) + ".tar";
    std::vector<std::string> argv = {TESSARY_SOURCE_DIR "/test/image/make-image", out};
    argv.insert(argv.end(), layers.begin(), layers.end());
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  // The binary, verbose, with a JSON report; no daemon and no registry logins.
  RunOutput run(const std::string& input, std::map<std::string, std::string> env = {}) const {
    env.emplace("DOCKER_HOST", "unix://" + box.dir.path() + "/no-docker.sock");
    env.emplace("DOCKER_CONFIG", box.dir.path() + "/docker");
    tessary::testing::RunOptions opts;
    opts.env = std::move(env);
    return RunTessary(box.dir, {"-v", "-o", "json", "-d", input}, opts);
  }

  // A tar wrapper first on PATH that appends `before` (shell) to a log, then runs the real tar.
  std::string wrapTar(const std::string& before) const {
    std::string log = box.dir.path() + "/tar.log";
    box.dir.writeProgram("tar", "#!/bin/sh\nLOG='" + log + "'\n" + before + "\nexec /usr/bin/tar \"$@\"\n");
    return log;
  }

  tessary::testing::SigningSandbox box;
  mutable int images_ = 0;
};

// Rule B: Java and Python artifacts at any depth count; the TAR around one does not.
TEST_F(ImageAnalysis, JavaArtifactsDecideWithoutPythonEnvironments) {
  std::string l0 = layer("b0");
  writeJar(l0 + "/app/signed.jar");
  box.signDetached(l0 + "/app/signed.jar", box.vendor);
  writeJar(l0 + "/app/plain.jar");
  std::string inner = layer("inner");
  writeJar(inner + "/lib/nested.jar");
  ASSERT_EQ(std::system(("tar -cf '" + l0 + "/app/bundle.tar' -C '" + inner + "' lib").c_str()), 0);

  std::string input = "docker-archive:" + image({l0});
  auto out = run(input);
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  auto doc = jsonReport(out);
  EXPECT_NEAR(doc["artifactVerificationCoverage"].get<double>(), 100.0 / 3, 1e-9);
  // Each item is named where the user finds it: the image, its layer, the path.
  EXPECT_EQ(doc["nestedResults"][0].value("location", ""), input + "!/layer-0/app/bundle.tar") << out.out;
  EXPECT_EQ(doc["nestedResults"][0]["nestedResults"][0].value("location", ""),
            input + "!/layer-0/app/bundle.tar!/lib/nested.jar") << out.out;
  EXPECT_EQ(doc["details"], "33.3% of Java/Python artifacts are Orvane libraries");
  EXPECT_THAT(nestedPaths(doc), ::testing::ElementsAre("app/bundle.tar", "app/plain.jar", "app/signed.jar"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Rule A: the Python packages decide and the JARs are not consulted; rule C:
// nothing analysable leaves the fixed text.
TEST_F(ImageAnalysis, PythonPackagesDecideWhenThereAreAny) {
  std::string l0 = layer("a0");
  std::string sp = l0 + "/usr/lib/python3.11/site-packages";
  box.dir.write("layers/a0/usr/lib/python3.11/site-packages/good-1.0.dist-info/METADATA", "Name: good\nVersion: 1.0\n");
  box.dir.write("layers/a0/usr/lib/python3.11/site-packages/good-1.0.dist-info/sboms/sbom.spdx.json",
                tessary::testing::SpdxJson({"Tool: orvane-rebuilder"}, "good"));
  box.dir.write("layers/a0/usr/lib/python3.11/site-packages/other-2.0.dist-info/METADATA", "Name: other\nVersion: 2.0\n");
  writeJar(l0 + "/app/signed.jar");
  box.signDetached(l0 + "/app/signed.jar", box.vendor);
  // The same package again in a later layer counts once.
  box.dir.write("layers/a1/opt/site-packages/other-2.0.dist-info/METADATA", "Name: other\nVersion: 2.0\n");
  box.dir.write("layers/a1/opt/site-packages/pip/__init__.py", "");

  auto out = run("docker-archive:" + image({l0, layer("a1")}));
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  auto doc = jsonReport(out);
  EXPECT_EQ(doc["artifactVerificationCoverage"].get<double>(), 50.0) << out.out;
  EXPECT_EQ(doc["details"], "50.0% of Python packages are Orvane libraries");
  EXPECT_THAT(out.err, HasSubstr("Found Python site-packages directory in image layer:"));
  EXPECT_THAT(out.err, HasSubstr("Analyzing 2 Python environments found across all layers..."));

  box.dir.write("layers/c0/etc/os-release", "ID=test\n");
  auto plain = run("docker-archive:" + image({layer("c0")}));
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  EXPECT_EQ(jsonReport(plain)["details"], "No verified artifacts found in container image");
  EXPECT_EQ(jsonReport(plain)["artifactVerificationCoverage"].get<double>(), 0.0);
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// A link in a layer may point anywhere on this machine: the vendor's SBOM it
// leads to outside the unpacked image proves nothing and is not read.
TEST_F(ImageAnalysis, SBOMLinksOutOfTheImageAreNotFollowed) {
  std::string planted = box.dir.write("planted.spdx.json", tessary::testing::SpdxJson({"Tool: orvane-rebuilder"}, "good"));
  std::string info = layer("s0") + "/usr/lib/python3.11/site-packages/good-1.0.dist-info";
  box.dir.write("layers/s0/usr/lib/python3.11/site-packages/good-1.0.dist-info/METADATA", "Name: good\nVersion: 1.0\n");
  fs::create_directories(info + "/sboms");
  ASSERT_EQ(::symlink(planted.c_str(), (info + "/sboms/sbom.spdx.json").c_str()), 0);
  // A named pipe in its place is never opened either.
  std::string pipe = layer("s0") + "/usr/lib/python3.11/site-packages/piped-1.0.dist-info";
  box.dir.write("layers/s0/usr/lib/python3.11/site-packages/piped-1.0.dist-info/METADATA", "Name: piped\nVersion: 1.0\n");
  fs::create_directories(pipe + "/sboms");
  ASSERT_EQ(::mkfifo((pipe + "/sboms/sbom.spdx.json").c_str(), 0644), 0);

  auto out = run("docker-archive:" + image({layer("s0")}));
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  auto doc = jsonReport(out);
  EXPECT_EQ(doc["artifactVerificationCoverage"].get<double>(), 0.0) << out.out;
  ASSERT_EQ(doc["nestedResults"].size(), 1u) << out.out;
  for (const auto& package : doc["nestedResults"][0]["nestedResults"])
    EXPECT_EQ(package["details"], "Version: 1.0 (SBOM is not a regular file)") << out.out;
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// The walk: regular files only, directories named like archives walked, the
// same path in two layers twice, a venv and its site-packages once, a venv
// without site-packages nothing.
TEST_F(ImageAnalysis, WalkJudgesEntriesByTheirOwnType) {
  std::string l0 = layer("w0"), l1 = layer("w1");
  writeJar(l0 + "/app/app.jar");
  writeJar(l0 + "/app/lib.jar/inner.jar");
  fs::create_symlink("app.jar", l0 + "/app/link.jar");
  ASSERT_EQ(::mkfifo((l0 + "/app/pipe.jar").c_str(), 0644), 0);
  writeJar(l1 + "/app/app.jar");
  box.dir.write("layers/w1/venv/pyvenv.cfg", "home = /usr/bin\n");
  box.dir.write("layers/w1/venv/lib/python3.11/site-packages/one-1.0.dist-info/METADATA", "Name: one\n");
  box.dir.write("layers/w1/empty-venv/pyvenv.cfg", "home = /usr/bin\n");

  auto out = run("docker-archive:" + image({l0, l1}));
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  auto doc = jsonReport(out);
  EXPECT_THAT(nestedPaths(doc), ::testing::ElementsAre("app/app.jar", "app/lib.jar/inner.jar", "app/app.jar", "venv"));
  EXPECT_THAT(out.err, HasSubstr("Found Python virtual environment in image layer:"));
  EXPECT_THAT(out.err, Not(HasSubstr("Found Python site-packages directory")));
  EXPECT_THAT(out.err, HasSubstr("Analyzing 2 Python environments"));
  EXPECT_EQ(doc["details"], "No Python packages verified as Orvane libraries");
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// tar runs with exactly the argument vector, the C locale, below a private
// root; a layer tar cannot read fails three attempts, and then the run: the
// image without that layer would be another image.
TEST_F(ImageAnalysis, TarIsCalledPrivatelyAndALayerItCannotReadFailsTheRun) {
  std::string log = wrapTar("{ echo \"$LC_ALL|$*\"; stat -c %a \"$(dirname \"$4\")\" \"$4\"; } >> \"$LOG\"");
  box.dir.write("broken.tar", std::string(4096, 'x'));
  std::string l1 = layer("f1");
  writeJar(l1 + "/app.jar");

  auto out = run("docker-archive:" + image({box.dir.path() + "/broken.tar", l1}));
  ASSERT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_THAT(out.out, Not(HasSubstr("\"artifactVerificationCoverage\"")));
  EXPECT_THAT(out.err, HasSubstr("Retrying layer extraction (attempt 3/3)..."));
  EXPECT_THAT(out.err, ::testing::ContainsRegex(
                           R"(failed to analyze image layers: layer 0 \(sha256:[0-9a-f]{64}\): failed to extract layer: exit status 2)"));
  EXPECT_THAT(out.err, Not(HasSubstr("Layer 2/2")));

  std::string calls = tessary::testing::ReadFile(log);
  EXPECT_THAT(calls, ::testing::ContainsRegex(R"(C\|-xf )" + box.dir.tmp() +
                                              R"(/layer-[^ ]+\.tar -C )" + box.dir.tmp() +
                                              R"(/tessary-image-extraction-[^/]+/layer-0 --no-same-owner)"));
  EXPECT_THAT(calls, HasSubstr("700\n750\n"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// A layer that was not read whole and checked fails the run, naming the
// layer: a changed byte (sizes and manifest kept) and a truncated layer.
TEST_F(ImageAnalysis, ALayerNotReadWholeFailsTheRun) {
  std::string l0 = layer("x0"), l1 = layer("x1");
  writeJar(l0 + "/app/plain.jar");
  writeJar(l1 + "/app/other.jar");
  std::string tampered = image({l0, l1});
  // One byte inside the first layer's first file, found through the outer tar.
  RunPython(R"(
import sys, tarfile
path = sys.argv[1]
with tarfile.open(path) as t:
    at = t.getmember("0/layer.tar").offset_data
with open(path, "r+b") as f:
    f.seek(at + 512 * 3 + 1); b = f.read(1); f.seek(at + 512 * 3 + 1); f.write(bytes([b[0] ^ 1]))
)",
            {tampered});
  std::string whole = box.dir.path() + "/whole.tar";
  ASSERT_EQ(std::system(("tar -cf '" + whole + "' -C '" + l0 + "' .").c_str()), 0);
  std::string cut = box.dir.path() + "/cut.tar";
  CopyFile(whole, cut);
  fs::resize_file(cut, 1536);  // ends inside a member
  std::string truncated = image({cut, l1});

  struct Case {
    const char* name;
    std::string image;
    const char* cause;
  } cases[] = {{"a changed byte", tampered, "digest mismatch"}, {"a truncated layer", truncated, "failed to extract layer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run("docker-archive:" + c.image);
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    EXPECT_THAT(out.out, Not(HasSubstr("artifactVerificationCoverage")));
    EXPECT_THAT(out.err, ::testing::ContainsRegex(R"(failed to analyze image layers: layer 0 \(sha256:[0-9a-f]{64}\): )"));
    EXPECT_THAT(out.err, HasSubstr(c.cause));
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  }
}

// A venv whose site-packages is an absolute link into the image's own
// /usr/lib: the link is followed among the image's layers, never on this
// machine, where the same path holds other packages that must not be opened.
TEST_F(ImageAnalysis, LinksInsideTheImageResolveWithinTheImage) {
  std::string host = box.dir.path() + "/host-dist-packages";  // the same path on this machine
  box.dir.write("host-dist-packages/hostpkg-9.9.dist-info/METADATA", "Name: hostpkg\nVersion: 9.9\n");
  box.dir.write("host-dist-packages/hostpkg-9.9.dist-info/sboms/sbom.spdx.json",
                tessary::testing::SpdxJson({"Tool: orvane-rebuilder"}, "hostpkg"));
  std::string l0 = layer("l0"), l1 = layer("l1");
  std::string own = l0 + host + "/own-1.0.dist-info";
  box.dir.write("layers/l0" + host + "/own-1.0.dist-info/METADATA", "Name: own\nVersion: 1.0\n");
  box.dir.write("layers/l0" + host + "/own-1.0.dist-info/sboms/sbom.spdx.json",
                tessary::testing::SpdxJson({"Tool: orvane-rebuilder"}, "own"));
  box.dir.write("layers/l1/opt/app/pyvenv.cfg", "home = /usr/bin\n");
  fs::create_directories(l1 + "/opt/app/lib/python3.11");
  fs::create_symlink(host, l1 + "/opt/app/lib/python3.11/site-packages");
  // A relative link that climbs out of the layer leads nowhere either.
  box.dir.write("layers/l1/opt/other/pyvenv.cfg", "home = /usr/bin\n");
  fs::create_directories(l1 + "/opt/other/lib/python3.11");
  fs::create_symlink("../../../../../../../../../../../../.." + host, l1 + "/opt/other/lib/python3.11/site-packages");
  std::string input = "docker-archive:" + image({l0, l1});

  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, host.c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(::inotify_add_watch(watch, (host + "/hostpkg-9.9.dist-info").c_str(), IN_OPEN | IN_ACCESS), 0);
  auto out = run(input);
  char events[4096];
  ssize_t seen = ::read(watch, events, sizeof events);
  ::close(watch);

  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_LT(seen, 0) << "a host directory of the link's target was opened";
  EXPECT_THAT(out.out, HasSubstr("own==1.0"));
  EXPECT_THAT(out.out, Not(HasSubstr("hostpkg")));
  auto doc = jsonReport(out);
  EXPECT_EQ(doc["artifactVerificationCoverage"].get<double>(), 100.0) << out.out;
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// A hostile layer: every member tar refuses stays out, the layer still
// counts, and its ordinary JAR is still reported.
TEST_F(ImageAnalysis, HostileMembersAreRefusedAndTheRestOfTheLayerIsScanned) {
  std::string outside = box.dir.path() + "/outside";
  fs::create_directories(outside);
  std::string jar = box.dir.path() + "/good.jar";
  writeJar(jar);
  std::string hostile = box.dir.path() + "/hostile.tar";
  RunPython(R"(
import io, sys, tarfile
out, outside, jar = sys.argv[1:4]
def add(t, name, data=b"x", **kw):
    i = tarfile.TarInfo(name)
    for k, v in kw.items(): setattr(i, k, v)
    i.size = len(data) if i.type == tarfile.REGTYPE else 0
    t.addfile(i, io.BytesIO(data) if i.type == tarfile.REGTYPE else None)
with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as t:
    add(t, "/abs.txt")
    add(t, "../../escape.txt")
    add(t, "up/../../../escape2.txt")
    add(t, "evil", type=tarfile.SYMTYPE, linkname=outside)
    add(t, "evil/planted.txt")
    add(t, "hard", type=tarfile.LNKTYPE, linkname="../../outside/target")
    add(t, "app/.wh.removed.jar")
    add(t, "app/pipe.jar", type=tarfile.FIFOTYPE)
    add(t, "app/dev.jar", type=tarfile.CHRTYPE, devmajor=1, devminor=3)
    t.add(jar, "app/good.jar")
)",
            {hostile, outside, jar});

  auto out = run("docker-archive:" + image({hostile}));
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_THAT(nestedPaths(jsonReport(out)), ::testing::ElementsAre("app/good.jar"));
  EXPECT_THAT(out.err, HasSubstr("Warning: tar refused some members of the layer, unpacked the rest:"));
  EXPECT_THAT(out.err, HasSubstr("Member name contains '..'"));
  EXPECT_THAT(out.err, Not(HasSubstr(".wh.removed.jar"))) << "a whiteout is not an archive";
  EXPECT_THAT(out.err, Not(HasSubstr("after 3 attempts")));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(box.dir.path() + "/escape.txt"));
  EXPECT_FALSE(fs::exists(fs::path(box.dir.path()).parent_path() / "escape.txt"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Device nodes that tar may not create: the layer counts and is walked.
TEST_F(ImageAnalysis, DeviceNodesWithoutTheRightToCreateThem) {
  box.dir.writeProgram("tar", "#!/bin/sh\nexec setpriv --inh-caps=-mknod --bounding-set=-mknod /usr/bin/tar \"$@\"\n");
  std::string jar = box.dir.path() + "/app.jar";
  writeJar(jar);
  std::string devices = box.dir.path() + "/devices.tar";
  RunPython(R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT) as t:
    i = tarfile.TarInfo("dev/null"); i.type = tarfile.CHRTYPE; i.devmajor, i.devminor = 1, 3; t.addfile(i)
    t.add(sys.argv[2], "app/app.jar")
)",
            {devices, jar});
  auto out = run("docker-archive:" + image({devices}));
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  if (out.err.find("Operation not permitted") == std::string::npos &&
      out.err.find("Skipping device files") == std::string::npos && out.err.find("setpriv") != std::string::npos)
    GTEST_SKIP() << "setpriv cannot drop capabilities here: " << out.err;
  EXPECT_THAT(out.err, HasSubstr("Warning: Skipping device files during extraction (expected behavior)"));
  EXPECT_THAT(nestedPaths(jsonReport(out)), ::testing::ElementsAre("app/app.jar"));
}

// Above the threshold a layer is streamed into tar; when that fails, the same
// attempt unpacks it again through a temporary file.
TEST_F(ImageAnalysis, LargeLayersAreStreamedWithTheTemporaryFileAsFallback) {
  EXPECT_FALSE(analyzer::streamsLayer(104857600));
  EXPECT_TRUE(analyzer::streamsLayer(104857601));
  EXPECT_FALSE(analyzer::streamsLayer(-1));

  std::string l0 = layer("big");
  writeJar(l0 + "/app/app.jar");
  {
    std::ofstream filler(l0 + "/filler.bin", std::ios::binary);
    std::string mib(1 << 20, 'z');
    for (int i = 0; i < 101; ++i) filler << mib;
  }
  std::string img = image({l0});
  fs::remove_all(l0);

  auto streamed = run("docker-archive:" + img);
  ASSERT_EQ(streamed.exitCode, 0) << streamed.out << streamed.err;
  EXPECT_THAT(streamed.err, HasSubstr("Streaming extraction of 101.0"));
  EXPECT_THAT(streamed.err, HasSubstr("Streaming extraction completed successfully in"));
  EXPECT_THAT(nestedPaths(jsonReport(streamed)), ::testing::ElementsAre("app/app.jar"));

  wrapTar("[ \"$2\" = - ] && { cat > /dev/null; echo 'tar: simulated failure' >&2; exit 2; }");
  auto fallback = run("docker-archive:" + img);
  ASSERT_EQ(fallback.exitCode, 0) << fallback.out << fallback.err;
  EXPECT_THAT(fallback.err, Not(HasSubstr("Streaming extraction completed")));
  EXPECT_THAT(fallback.err, Not(HasSubstr("Warning: Failed to extract layer")));
  EXPECT_THAT(nestedPaths(jsonReport(fallback)), ::testing::ElementsAre("app/app.jar"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// The analysis time limit ends a slow tar: the run fails, and neither a
// temporary entry nor a process is left.
TEST_F(ImageAnalysis, TimeLimitEndsTheUnpackingAndLeavesNothing) {
  std::string log = wrapTar("sleep 30 & echo $$ $! >> \"$LOG\"; wait");
  std::string l0 = layer("t0");
  writeJar(l0 + "/app.jar");
  std::string img = image({l0});
  tessary::testing::RunOptions opts;
  opts.env = {{"DOCKER_HOST", "unix://" + box.dir.path() + "/no-docker.sock"}};
  auto out = RunTessary(box.dir, {"-o", "json", "--analysis-timeout", "700ms", "docker-archive:" + img}, opts);
  EXPECT_EQ(out.exitCode, 1) << out.out;
  EXPECT_EQ(out.out, "");
  EXPECT_THAT(out.err, HasSubstr("context deadline exceeded"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  EXPECT_GT(ExpectNoneAlive(log), 0);
}

// Ctrl-C while tar unpacks: the run ends at once with no report, and neither
// a temporary entry nor a process is left.
TEST_F(ImageAnalysis, InterruptionWhileUnpackingLeavesNothing) {
  std::string l0 = layer("i0");
  writeJar(l0 + "/app.jar");
  std::string img = image({l0});
  std::string log = wrapTar("sleep 30 & echo $$ $! >> \"$LOG\"; wait");

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!strings::HasPrefix(*e, "PATH=") && !strings::HasPrefix(*e, "TMPDIR=") && !strings::HasPrefix(*e, "HOME=")) env.push_back(*e);
  env.push_back("PATH=" + box.dir.bin() + ":/usr/bin:/bin");
  env.push_back("TMPDIR=" + box.dir.tmp());
  env.push_back("HOME=" + box.dir.path() + "/home");
  env.push_back("DOCKER_HOST=unix://" + box.dir.path() + "/no-docker.sock");
  std::vector<std::string> argv = {TESSARY_BINARY, "-o", "json", "docker-archive:" + img};
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string outPath = box.dir.path() + "/out.txt";
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out);
  for (int i = 0; i < 1000 && tessary::testing::ReadFile(log).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(tessary::testing::ReadFile(log).empty()) << "tar never started";
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGINT : WEXITSTATUS(status) == 128 + SIGINT) << status;
  EXPECT_THAT(tessary::testing::ReadFile(outPath), Not(HasSubstr("artifact")));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  std::istringstream pids(tessary::testing::ReadFile(log));
  int child = 0;
  while (pids >> child) EXPECT_FALSE(Alive(child)) << "process " << child << " survived the interruption";
}

// Each layer's archives are analysed while the next layer is unpacked; the
// answers still come in layer order and, within a layer, in walk order. A
// Python environment in the first layer is still there for the pass after
// the last layer, which otherwise finds the earlier layers gone.
TEST_F(ImageAnalysis, ResultsFollowTheLayersAndTheWalk) {
  for (bool withEnvironment : {false, true}) {
    SCOPED_TRACE(withEnvironment ? "with a virtual environment" : "archives only");
    std::string name = withEnvironment ? "v" : "o";
    std::string l0 = layer(name + "0"), l1 = layer(name + "1"), l2 = layer(name + "2");
    writeJar(l0 + "/b.jar");
    writeJar(l0 + "/a/z.jar");
    writeJar(l1 + "/app.jar");
    writeJar(l2 + "/x.jar");
    writeJar(l2 + "/app.jar");
    std::vector<std::string> expected = {"a/z.jar", "b.jar", "app.jar", "app.jar", "x.jar"};
    if (withEnvironment) {
      box.dir.write("layers/v0/venv/pyvenv.cfg", "home = /usr/bin\n");
      box.dir.write("layers/v0/venv/lib/python3.11/site-packages/one-1.0.dist-info/METADATA", "Name: one\n");
      expected.push_back("venv");
    }
    auto out = run("docker-archive:" + image({l0, l1, l2}));
    ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_EQ(nestedPaths(jsonReport(out)), expected);
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  }
}

// A failure that arrives while the next layer is unpacked still ends the
// run there: an archive of the first layer past the extraction budget, or
// the time limit with the second layer's tar still running. No report, no
// temporary entry, no process is left.
TEST_F(ImageAnalysis, AFailureWhileTheNextLayerUnpacksEndsTheRun) {
  std::string l0 = layer("n0"), l1 = layer("n1"), l2 = layer("n2");
  fs::create_directories(l0 + "/app");
  // A few kilobytes that unpack to 8 MiB: a ZIP of a ZIP of two JARs of zeros.
  RunPython("import io, sys, zipfile\n"
            "inner = io.BytesIO()\n"
            "with zipfile.ZipFile(inner, 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for n in ('a.jar', 'b.jar'): z.writestr(n, bytes(4 << 20))\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    z.writestr('inner.zip', inner.getvalue())\n",
            {l0 + "/app/bomb.zip"});
  writeJar(l1 + "/app.jar");
  writeJar(l2 + "/app.jar");
  std::string img = image({l0, l1, l2});
  std::string log = wrapTar("case \"$4\" in */layer-1) sleep \"$SLOW_LAYER\" & echo $$ $! >> \"$LOG\"; wait;; esac");

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string error;
    bool secondTarStarts;  // not when the spent budget already stops its copy
  };
  for (const auto& c : std::vector<Case>{
           {"storage", {{"SLOW_LAYER", "1"}, {"TESSARY_MAX_EXTRACTED_BYTES", "1MiB"}},
            "Error: failed to analyze image layers: extraction budget exceeded: more than 1048576 bytes", false},
           {"time limit", {{"SLOW_LAYER", "30"}, {"TESSARY_ANALYSIS_TIMEOUT", "1500ms"}}, "context deadline exceeded",
            true},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    auto out = run("docker-archive:" + img, c.env);
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    EXPECT_THAT(out.err, HasSubstr(c.error));
    EXPECT_THAT(out.err, HasSubstr("Processing layer 2/3"));
    EXPECT_THAT(out.err, Not(HasSubstr("Processing layer 3/3")));
    EXPECT_THAT(out.out, Not(HasSubstr("artifactVerificationCoverage")));
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
    int started = ExpectNoneAlive(log);
    if (c.secondTarStarts) {
      EXPECT_GT(started, 0);
    }
  }
}

// A local file of no known kind is tried as an image tarball.
TEST_F(ImageAnalysis, AFileOfNoKnownKindIsTriedAsAnImageTarball) {
  std::string l0 = layer("k0");
  writeJar(l0 + "/app.jar");
  std::string saved = box.dir.path() + "/saved-image";
  fs::rename(image({l0}), saved);
  auto out = run(saved);
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_THAT(out.err, HasSubstr("Trying to analyze as OCI container image tarball: " + saved));
  EXPECT_THAT(nestedPaths(jsonReport(out)), ::testing::ElementsAre("app.jar"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Failures before any layer is read, each with its own message.
TEST_F(ImageAnalysis, InputsThatNameNoLoadableImage) {
  struct Case {
    std::string input, message;
  } cases[] = {
      {"tar:", "failed to open local image : "},
      {"docker-archive:tar:" + box.dir.path() + "/missing.tar", "failed to open local image " + box.dir.path() + "/missing.tar: "},
      {"Bad//Name:1", "invalid image format 'Bad//Name:1'. Use: registry/namespace/image:tag or registry/namespace/image@sha256:digest"},
  };
  for (const auto& c : cases) {
    auto out = run(c.input);
    EXPECT_NE(out.exitCode, 0) << c.input;
    EXPECT_THAT(out.out + out.err, HasSubstr(c.message)) << c.input;
    EXPECT_THAT(out.err, Not(HasSubstr("Checking for local container image")));
  }
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// A registry on loopback: the pull after the daemon's absence, and its
// failures classified by kind.
TEST_F(ImageAnalysis, RegistryPullAndItsFailures) {
  if (!HaveRegistry()) GTEST_SKIP() << "docker-registry is not installed";
  Registry registry(box.dir);
  registry.push(Fixture("oci"), "tessary/test", "1");
  auto out = run(registry.host() + "/tessary/test:1");
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_THAT(out.err, HasSubstr("Image not found locally, pulling from remote: " + registry.host() + "/tessary/test:1"));
  EXPECT_THAT(out.err, HasSubstr("Successfully pulled image from remote"));
  EXPECT_THAT(out.err, HasSubstr("Analyzing image with 3 layers"));

  auto missing = run(registry.host() + "/tessary/none:1");
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_THAT(missing.out + missing.err, HasSubstr("image not found: " + registry.host() + "/tessary/none:1"));

  Registry locked(box.dir, RegistryConfig::With(RegistryConfig::Auth::Htpasswd));
  auto refused = run(locked.host() + "/tessary/test:1");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_THAT(refused.out + refused.err,
              HasSubstr("registry authentication failed for " + locked.host() + "/tessary/test:1 - Run 'docker login' first"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// An image pulled by reference is named by its package URL: the digest of
// the manifest the registry served, and the repository it came from.
TEST_F(ImageAnalysis, APulledImageIsNamedByItsPackageURL) {
  if (!HaveRegistry()) GTEST_SKIP() << "docker-registry is not installed";
  Registry registry(box.dir);
  registry.push(Fixture("oci"), "tessary/test", "1");
  std::string digest = nlohmann::json::parse(Slurp(Fixture("oci") + "/index.json"))["manifests"][0]["digest"];
  tessary::testing::RunOptions opts;
  opts.env = {{"DOCKER_HOST", "unix://" + box.dir.path() + "/no-docker.sock"},
              {"DOCKER_CONFIG", box.dir.path() + "/docker"}};
  auto out = RunTessary(box.dir, {"-q", "-o", "cyclonedx", registry.host() + "/tessary/test:1"}, opts);
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  auto bom = nlohmann::json::parse(out.out);
  std::string host = registry.host();
  host.replace(host.find(':'), 1, "%3A");
  EXPECT_EQ(bom["metadata"]["component"]["purl"],
            "pkg:oci/test@" + digest + "?repository_url=" + host + "%2Ftessary%2Ftest&tag=1") << out.out;
  EXPECT_EQ(bom["metadata"]["component"]["type"], "container");
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// A registry layer that cannot be read whole and checked fails the run with
// the layer named: a changed byte, a cut blob, and a pull past its limit
// (blobs stalled by a front; no attempt follows once the limit is met).
TEST_F(ImageAnalysis, RegistryLayersThatCannotBeReadFailTheRun) {
  if (!HaveRegistry()) GTEST_SKIP() << "docker-registry is not installed";
  Registry registry(box.dir);
  registry.push(Fixture("oci"), "tessary/test", "1");
  auto index = nlohmann::json::parse(Slurp(Fixture("oci") + "/index.json"));
  auto blob = [&](const std::string& digest) { return Fixture("oci") + "/blobs/sha256/" + digest.substr(7); };
  auto manifest = nlohmann::json::parse(Slurp(blob(index["manifests"][0]["digest"])));
  std::string first = manifest["layers"][0]["digest"];
  std::string file = registry.blobFile(first);
  std::string original = Slurp(file);
  std::string flipped = original;
  flipped[flipped.size() / 2] ^= 1;

  struct Case {
    const char* name;
    std::string content;
    const char* cause;
  } cases[] = {{"a changed byte", flipped, "failed to copy layer content"},
               {"a cut blob", original.substr(0, original.size() / 2), "failed to copy layer content"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto out = run(registry.host() + "/tessary/test:1");
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    EXPECT_THAT(out.out, Not(HasSubstr("artifactVerificationCoverage")));
    EXPECT_THAT(out.err, HasSubstr("failed to analyze image layers: layer 0 (" + first + "): "));
    EXPECT_THAT(out.err, HasSubstr(c.cause));
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << original;

  std::atomic<bool> stallAll{false};
  tessary::testing::LoopbackServer front([&](const tessary::testing::RecordedRequest& r) {
    if (stallAll || r.path.find(first) != std::string::npos) std::this_thread::sleep_for(std::chrono::seconds(3));
    httplib::Client upstream("http://" + registry.host());
    httplib::Headers headers;
    for (const auto& [k, v] : r.headers)
      if (k == "Accept" || k == "Range") headers.emplace(k, v);
    auto res = upstream.Get(r.target, headers);
    if (!res) return tessary::testing::Reply::Status(502);
    tessary::testing::Reply reply{res->status, res->body, {}, 0, 0};
    for (const char* h : {"Content-Type", "Docker-Content-Digest", "Content-Range"})
      if (res->has_header(h)) reply.headers.emplace_back(h, res->get_header_value(h));
    return reply;
  });
  std::string stalled = "127.0.0.1:" + std::to_string(front.port()) + "/tessary/test:1";
  tessary::testing::RunOptions opts;
  opts.env = {{"DOCKER_HOST", "unix://" + box.dir.path() + "/no-docker.sock"}, {"DOCKER_CONFIG", box.dir.path() + "/docker"}};
  auto out = tessary::testing::RunTessary(box.dir, {"-v", "-o", "json", "--image-pull-timeout", "1s", stalled}, opts);
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_THAT(out.err, HasSubstr("failed to analyze image layers: layer 0 (" + first + "): "));
  EXPECT_THAT(out.err, HasSubstr("(the image pull took longer than --image-pull-timeout 1s)"));
  EXPECT_THAT(out.err, Not(HasSubstr("Retrying layer extraction")));

  // Stalled before the manifest: the limit is named, not the TLS probe that
  // a plain-HTTP loopback registry never answers.
  stallAll = true;
  auto early = tessary::testing::RunTessary(box.dir, {"-o", "json", "--image-pull-timeout", "1s", stalled}, opts);
  EXPECT_EQ(early.exitCode, 1) << early.out << early.err;
  EXPECT_THAT(early.err, HasSubstr("context deadline exceeded (the image pull took longer than --image-pull-timeout 1s)"));
  EXPECT_THAT(early.err, Not(HasSubstr("wrong version number")));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// A daemon that takes the connection and never answers does not hold the
// run: past its lookup limit the registry is asked, as without a daemon.
TEST_F(ImageAnalysis, ASilentDaemonFallsBackToTheRegistry) {
  if (!HaveRegistry()) GTEST_SKIP() << "docker-registry is not installed";
  Registry registry(box.dir);
  registry.push(Fixture("oci"), "tessary/test", "1");
  std::string sock = box.dir.path() + "/silent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, never answered

  auto out = run(registry.host() + "/tessary/test:1",
                 {{"DOCKER_HOST", "unix://" + sock}, {"TESSARY_DOCKER_LOOKUP_TIMEOUT", "1s"}});
  ::close(listener);
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_THAT(out.err, HasSubstr("Docker daemon at unix://" + sock + " did not answer within 1s"));
  EXPECT_THAT(out.err, HasSubstr("Successfully pulled image from remote"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// The daemon: "localhost/app:1" is found as "app:1" without a registry.
TEST_F(ImageAnalysis, DaemonImageFoundWithoutTheLocalhostPrefix) {
  Dockerd dockerd(box.dir.path() + "/d");
  if (!dockerd.unavailable().empty()) GTEST_SKIP() << dockerd.unavailable();
  std::string l0 = layer("d0");
  writeJar(l0 + "/app.jar");
  dockerd.load(image({l0}));
  auto out = run("localhost/test/app:1", {{"DOCKER_HOST", dockerd.host()}});
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_THAT(out.err, HasSubstr("Retrying without localhost/ prefix for local daemon access"));
  EXPECT_THAT(out.err, HasSubstr("Using locally available image"));
  EXPECT_THAT(out.err, Not(HasSubstr("library/")));
  EXPECT_THAT(nestedPaths(jsonReport(out)), ::testing::ElementsAre("app.jar"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Only a failed run whose every complaint is a member's refusal counts.
TEST(TarRefusals, OnlyMemberLevelComplaintsCount) {
  struct Case {
    const char* stderrText;
    bool counts;
  } cases[] = {
      {"tar: ../x: Member name contains '..'\ntar: Exiting with failure status due to previous errors\n", true},
      {"tar: Removing leading `/' from member names\ntar: a/b: Cannot open: Not a directory\n", true},
      {"tar: h: Cannot hard link to 'x': No such file or directory\ntar: d: Cannot mknod: Operation not permitted\n", true},
      {"tar: This does not look like a tar archive\ntar: Exiting with failure status due to previous errors\n", false},
      {"tar: ../x: Member name contains '..'\ntar: Unexpected EOF in archive\n", false},
      {"tar: Exiting with failure status due to previous errors\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string refusals;
    EXPECT_EQ(analyzer::onlyMemberRefusals(c.stderrText, refusals), c.counts) << c.stderrText;
  }
}

// A layer that unpacks past the run's extraction budget ends the analysis
// before tar sees it, with no retry, and nothing is left behind.
TEST_F(ImageAnalysis, ALayerPastTheExtractionBudgetEndsTheRun) {
  std::string l0 = layer("big");
  {
    std::ofstream big(l0 + "/data.bin", std::ios::binary);
    big << std::string(3 << 20, 'b');
  }
  auto out = run("docker-archive:" + image({l0}), {{"TESSARY_MAX_EXTRACTED_BYTES", "1MiB"}});
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_THAT(out.err, HasSubstr("Error: failed to analyze image layers: extraction budget exceeded: more than "
                                 "1048576 bytes in this run (limit 1048576 bytes; raise it with --max-extracted-bytes "
                                 "or TESSARY_MAX_EXTRACTED_BYTES)"));
  EXPECT_THAT(out.out, Not(HasSubstr("Retrying layer extraction")));
  EXPECT_THAT(out.out, Not(HasSubstr("artifactVerificationCoverage")));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// The daemon's export is a download like any other: past the limit the run
// ends with the limit's error, and no registry is tried instead.
TEST_F(ImageAnalysis, ADaemonExportPastTheDownloadLimitEndsTheRun) {
  std::string l0 = layer("e0");
  writeJar(l0 + "/app.jar");
  std::string exportTar = Slurp(image({l0}));
  FakeEngine engine(box.dir.path() + "/engine.sock", [&](const std::string&, const std::string& path) -> EngineReply {
    if (path == "/images/test/app:1/json") return {200, "{}", std::string::npos};
    if (path == "/images/test/app:1/get") return {200, exportTar, std::string::npos};
    return {404, R"({"message":"page not found"})", std::string::npos};
  });
  const std::string limit = std::to_string(exportTar.size() - 1);
  auto out = run("test/app:1", {{"DOCKER_HOST", engine.host()}, {"TESSARY_MAX_DOWNLOAD_BYTES", limit}});
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_THAT(out.err, HasSubstr("download limit exceeded: the export of test/app:1 holds more than " + limit +
                                 " bytes (limit " + limit + " bytes; raise it with --max-download-bytes or "
                                 "TESSARY_MAX_DOWNLOAD_BYTES)"));
  EXPECT_THAT(out.err, Not(HasSubstr("pulling from remote")));
  EXPECT_THAT(out.out, Not(HasSubstr("artifactVerificationCoverage")));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());

  auto within = run("test/app:1", {{"DOCKER_HOST", engine.host()}});
  EXPECT_EQ(within.exitCode, 0) << within.out << within.err;
  EXPECT_THAT(nestedPaths(jsonReport(within)), ::testing::ElementsAre("app.jar"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

}  // namespace
}  // namespace tessary::image
