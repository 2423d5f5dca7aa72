/*
 * Tests opening an image from a Docker daemon, first against a real dockerd and then against
 * FakeEngine for scripted failures. The export is spooled into the test's temporary directory, and
 * leftovers() shows whether a file stayed behind after success or failure. What the real daemon
 * returns is compared with the same image opened straight from its tarball. A last test covers how
 * the daemon's address is taken from the environment.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_fixture.h"
#include "fixtures.h"
#include "image/daemon.h"
#include "image/errors.h"
#include "image/tarball.h"
#include "support/http_server.h"
#include "support/testenv.h"

namespace tessary::image {
namespace {

using namespace tessary::image::testing;
using tessary::testing::ScopedEnv;
using tessary::testing::TestDir;
namespace fs = std::filesystem;

// Uses EXPECT because the ASSERT macros work only in functions returning void. Meant for literals
// that are known to parse.
Reference ref(const std::string& text) {
  auto r = ParseReference(text);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

// The real daemon: `docker load` of the test image, then loading it by name.
TEST(DaemonTest, RealDaemonExportsTheLoadedImage) {
  // Declared before dockerd, so it is destroyed after it: the daemon stops while its directory
  // object still exists.
  TestDir dir;
  Dockerd dockerd(dir.path());
  if (!dockerd.unavailable().empty()) GTEST_SKIP() << dockerd.unavailable();
  dockerd.load(Fixture("legacy.tar"));
  DaemonOptions opts;
  opts.host = dockerd.host();
  opts.spoolDir = dir.tmp();

  auto img = OpenFromDaemon(Ctx::Background(), ref("tessary/test:1"), opts);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_TRUE(dir.leftovers().empty()) << "the export is unlinked once indexed";
  // The daemon exports uncompressed layers: the same diffs and tar streams as every other source.
  auto expected = FactsOf(*OpenTarball(Fixture("legacy.tar")));
  // Only diffID and tarDigest are compared per layer. The digest and size in LayerFacts depend on
  // how a source stores the blob, compressed or not, so they may differ here.
  auto facts = FactsOf(*img);
  ASSERT_EQ(facts.size(), expected.size());
  for (size_t i = 0; i < facts.size(); ++i) {
    EXPECT_EQ(facts[i].diffID, expected[i].diffID);
    EXPECT_EQ(facts[i].tarDigest, expected[i].tarDigest);
    EXPECT_EQ(facts[i].tarDigest, OpenTarball(Fixture("oci.tar"))->layers[i].diffID());
  }
  EXPECT_EQ(img->configDigest, OpenTarball(Fixture("legacy.tar"))->configDigest);

  // An absent image must be told apart from other failures by its kind, keep the daemon's own
  // wording in the message and leave no spool file.
  auto missing = OpenFromDaemon(Ctx::Background(), ref("tessary/absent:1"), opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(KindOf(missing.error()), ErrorKind::NotInDaemon);
  EXPECT_TRUE(missing.error().contains("No such image")) << missing.error().message();
  EXPECT_TRUE(dir.leftovers().empty());
}

// What a real daemon cannot be made to do, shown by a stand-in that answers
// as the Engine API does.
TEST(DaemonTest, FailuresOfTheEngineAPI) {
  TestDir dir;
  std::string exportTar = Slurp(Fixture("legacy.tar"));
  // Runs on the engine's thread and reads exportTar by reference. That is sound because exportTar
  // is declared first and engine's destructor joins the thread before exportTar goes away.
  FakeEngine engine(dir.path() + "/fake.sock", [&](const std::string&, const std::string& path) -> EngineReply {
    if (path == "/images/absent:1/json") return {404, R"({"message":"No such image: absent:1"})", std::string::npos};
    // These images are reported as present so that the failure arises later, in the export under
    // /get. The paths carry the short name "ok:1", not "docker.io/library/ok:1".
    if (path == "/images/broken:1/json" || path == "/images/cut:1/json" || path == "/images/ok:1/json")
      return {200, "{}", std::string::npos};
    if (path == "/images/broken:1/get") return {500, R"({"message":"write /var/lib/docker/tmp: no space left on device"})", std::string::npos};
    // Sends half of the archive under a Content-Length for all of it, as if the daemon died in the
    // middle of the export.
    if (path == "/images/cut:1/get") return {200, exportTar, exportTar.size() / 2};
    if (path == "/images/ok:1/get") return {200, exportTar, std::string::npos};
    return {404, R"({"message":"page not found"})", std::string::npos};
  });
  DaemonOptions opts;
  opts.host = engine.host();
  opts.spoolDir = dir.tmp();

  auto ok = OpenFromDaemon(Ctx::Background(), ref("ok:1"), opts);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->layers.size(), 3u);

  // The first three cases vary the image on a working host. The last two ask for the good image
  // "ok:1" through a socket that does not exist and a scheme that is not supported.
  struct Case {
    std::string ref, host;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"absent:1", engine.host(), ErrorKind::NotInDaemon, "No such image: absent:1"},
      {"broken:1", engine.host(), ErrorKind::Other, "no space left on device"},
      {"cut:1", engine.host(), ErrorKind::Other, "exporting cut:1"},
      {"ok:1", "unix://" + dir.path() + "/nothing.sock", ErrorKind::Other, "Cannot connect to the Docker daemon"},
      {"ok:1", "ssh://host", ErrorKind::Other, "unsupported Docker host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " at " + c.host);
    DaemonOptions o = opts;
    o.host = c.host;
    auto img = OpenFromDaemon(Ctx::Background(), ref(c.ref), o);
    ASSERT_FALSE(img);
    EXPECT_EQ(KindOf(img.error()), c.kind) << img.error().message();
    EXPECT_TRUE(img.error().contains(c.text)) << img.error().message();
    // Holds for the cut export too, where part of the archive had already arrived.
    EXPECT_TRUE(dir.leftovers().empty());
  }
}

// Without DOCKER_HOST the standard local socket is used; a value that is set comes back unchanged.
TEST(DaemonTest, DockerHostFromTheEnvironment) {
  ScopedEnv env;
  env.unset("DOCKER_HOST");
  EXPECT_EQ(DockerHostFromEnvironment(), "unix:///var/run/docker.sock");
  env.set("DOCKER_HOST", "tcp://127.0.0.1:2375");
  EXPECT_EQ(DockerHostFromEnvironment(), "tcp://127.0.0.1:2375");
}

}  // namespace
}  // namespace tessary::image
