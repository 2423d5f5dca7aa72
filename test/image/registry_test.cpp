/*
 * Checks image pulls end to end: real registries are filled with push, read back through
 * OpenFromRegistry and compared with the same images opened from tarballs. The fixture gives each
 * test its own directory and Docker configuration, and its pull helper loads the logins anew on
 * every call, so a test changes credentials by rewriting config.json between pulls. Faults come
 * from a small server placed in front of the registry or from edits to the registry's stored
 * files. Layer content is fetched when a layer is read, not when the image is opened, so the order
 * of pull, FactsOf and the checks on recorded requests matters.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "image/errors.h"
#include "image/registry.h"
#include "image/tarball.h"
#include "daemon_fixture.h"
#include "registry_fixture.h"
#include "support/ca.h"
#include "support/connect_proxy.h"

namespace tessary::image {
namespace {

using namespace tessary::image::testing;
using tessary::testing::LoopbackServer;
using tessary::testing::RecordedRequest;
using tessary::testing::Reply;
using tessary::testing::ScopedEnv;
using tessary::testing::TestDir;
namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!HaveRegistry()) GTEST_SKIP() << "docker-registry is not installed (scripts/install-deps --tests installs it)";
    // Keeps temporary files and Docker logins inside the test's directory, so the logins of
    // whoever runs the tests play no part. The proxy variables are cleared because the registries
    // are reached over plain HTTP on 127.0.0.1.
    env_.set("TMPDIR", dir_.tmp()).set("DOCKER_CONFIG", dir_.path() + "/docker").unset("HTTP_PROXY").unset("http_proxy");
  }

  // Docker's config.json with `content` as its body.
  void dockerConfig(const std::string& content) { dir_.write("docker/config.json", content); }

  // Loads the keychain on each call to pick up what dockerConfig wrote last. It replaces the
  // keychain and the backoff in opts; the platform and maxAttempts a test sets are passed on. The
  // 10 ms backoff keeps tests with retries short.
  Expected<Image> pull(const std::string& reference, RegistryOptions opts = {}) {
    auto ref = ParseReference(reference);
    EXPECT_TRUE(ref) << ref.error().message();
    auto keychain = Keychain::Load();
    EXPECT_TRUE(keychain) << keychain.error().message();
    opts.keychain = *keychain;
    opts.initialBackoff = std::chrono::milliseconds(10);
    return OpenFromRegistry(Ctx::Background(), *ref, opts);
  }

  // Facts of the tarball counterpart of the "oci" layout the tests push, so equality means the
  // registry route delivers the same layers.
  std::vector<LayerFacts> expected() { return FactsOf(*OpenTarball(Fixture("oci.tar"))); }

  // Declared before env_, so the directory still exists while env_ is being destroyed.
  TestDir dir_;
  ScopedEnv env_;
};

TEST_F(RegistryTest, AnonymousPullYieldsTheTarballsLayers) {
  Registry registry(dir_);
  registry.push(Fixture("oci"), "tessary/test", "1");
  auto img = pull(registry.host() + "/tessary/test:1");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(FactsOf(*img), expected());
  auto local = OpenTarball(Fixture("oci.tar"));
  // Equal layers would not show that the manifest and configuration arrived unchanged; equal
  // digests do.
  EXPECT_EQ(img->manifestDigest, local->manifestDigest);
  EXPECT_EQ(img->configDigest, local->configDigest);

  // Pulls the same image by the digest just learned from the tag, so the reference itself fixes
  // which manifest is acceptable.
  auto byDigest = pull(registry.host() + "/tessary/test@" + img->manifestDigest);
  ASSERT_TRUE(byDigest) << byDigest.error().message();
  EXPECT_EQ(byDigest->layers.size(), 3u);
  // Checked while the images are still in scope, so nothing may linger even before they are
  // destroyed.
  EXPECT_TRUE(dir_.leftovers().empty());
}

TEST_F(RegistryTest, IndexResolvedToThisPlatform) {
  Registry registry(dir_);
  registry.push(Unpack(dir_, Fixture("multi.tar"), "multi"), "tessary/multi", "1");
  auto img = pull(registry.host() + "/tessary/multi:1");
  ASSERT_TRUE(img) << img.error().message();
  // The count is asserted before layers[1] is indexed below.
  ASSERT_EQ(img->layers.size(), 2u);
  EXPECT_EQ(ReadUncompressed(img->layers[1]), Slurp(Fixture("layers/1.tar")));

  // A platform the index does not list must fail with its own error kind and name the platform,
  // not fall back to another entry.
  RegistryOptions s390x;
  s390x.platform = {"linux", "s390x", ""};
  auto none = pull(registry.host() + "/tessary/multi:1", s390x);
  ASSERT_FALSE(none);
  EXPECT_EQ(KindOf(none.error()), ErrorKind::NoPlatform);
  EXPECT_TRUE(none.error().contains("no image for linux/s390x")) << none.error().message();
}

TEST_F(RegistryTest, BasicAuthWithStoredLogins) {
  Registry registry(dir_, RegistryConfig::With(RegistryConfig::Auth::Htpasswd));
  registry.push(Fixture("oci"), "tessary/test", "1");
  const std::string ref = registry.host() + "/tessary/test:1";
  // The two accepted forms differ in key and value: a bare host with Base64 of user:password, and
  // a full URL with separate fields. A wrong password and no login at all must end in the same
  // kind of error.
  struct Case {
    std::string name, config;
    bool ok;
  } cases[] = {
      {"auth entry", R"({"auths":{")" + registry.host() + R"(":{"auth":")" + tessary::testing::Base64("alice:wonderland") + R"("}}})", true},
      {"username and password under a URL key", R"({"auths":{"http://)" + registry.host() + R"(/v2/":{"username":"alice","password":"wonderland"}}})", true},
      {"wrong password", R"({"auths":{")" + registry.host() + R"(":{"auth":")" + tessary::testing::Base64("alice:guess") + R"("}}})", false},
      {"no login", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dockerConfig(c.config);
    auto img = pull(ref);
    if (c.ok) {
      ASSERT_TRUE(img) << img.error().message();
      EXPECT_EQ(FactsOf(*img), expected());
      continue;
    }
    ASSERT_FALSE(img);
    EXPECT_EQ(KindOf(img.error()), ErrorKind::Unauthorized);
    EXPECT_TRUE(img.error().contains("401")) << img.error().message();
    EXPECT_TRUE(img.error().contains("authentication required")) << img.error().message();
    // Neither the password nor its Base64 form may reach the message. Only the wrong-password case
    // puts them in play; without a login these two checks hold trivially.
    EXPECT_FALSE(img.error().contains("guess")) << img.error().message();
    EXPECT_FALSE(img.error().contains(tessary::testing::Base64("alice:guess"))) << img.error().message();
  }
}

TEST_F(RegistryTest, CredentialHelpersSpeakDockersProtocol) {
  Registry registry(dir_, RegistryConfig::With(RegistryConfig::Auth::Htpasswd));
  registry.push(Fixture("oci"), "tessary/test", "1");
  // The directory goes in front of PATH so that the helper written next is found by its program
  // name.
  env_.set("PATH", dir_.bin() + ":" + std::getenv("PATH"));
  // The helper answers for the server URL it reads on standard input.
  dir_.writeProgram("docker-credential-tessarytest",
                    "#!/bin/sh\n[ \"$1\" = get ] || exit 1\nread server\n"
                    "if [ \"$server\" = \"" + registry.host() + "\" ]; then\n"
                    "  printf '{\"ServerURL\":\"%s\",\"Username\":\"alice\",\"Secret\":\"wonderland\"}' \"$server\"\n"
                    "else echo 'credentials not found in native keychain'; exit 1; fi\n");
  // credHelpers names a helper for one registry and credsStore one for all registries. Both lead
  // to docker-credential-tessarytest, so the same script has to serve both.
  for (const std::string& config : {R"({"credHelpers":{")" + registry.host() + R"(":"tessarytest"}})",
                                   std::string(R"({"credsStore":"tessarytest"})")}) {
    SCOPED_TRACE(config);
    dockerConfig(config);
    auto img = pull(registry.host() + "/tessary/test:1");
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(FactsOf(*img), expected());
  }
  // A configured helper that cannot be found must be reported by its full program name, not passed
  // over in favour of an anonymous pull.
  dockerConfig(R"({"credsStore":"missing-helper"})");
  auto img = pull(registry.host() + "/tessary/test:1");
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().contains("docker-credential-missing-helper")) << img.error().message();
}

TEST_F(RegistryTest, BearerTokensFromTheTokenServiceCachedPerScope) {
  // Created before the registry, whose configuration needs its realm URL and certificate, and so
  // destroyed after it.
  TokenServer tokens(dir_.path(), "alice", "wonderland");
  auto config = RegistryConfig::With(RegistryConfig::Auth::Token);
  config.tokens = &tokens;
  Registry registry(dir_, config);
  registry.push(Fixture("oci"), "tessary/test", "1");
  // push has fetched a token of its own by now, so only the difference from this count belongs to
  // the pull.
  int before = tokens.requests();

  dockerConfig(R"({"auths":{")" + registry.host() + R"(":{"username":"alice","password":"wonderland"}}})");
  auto img = pull(registry.host() + "/tessary/test:1");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(FactsOf(*img), expected());
  // Manifest, configuration and three layers share one repository scope, so a second token request
  // would mean that the first token was not kept.
  EXPECT_EQ(tokens.requests() - before, 1) << "one token for the repository's pull scope, then reused";

  // There is no username or password in this entry, so the token server's GET route would answer
  // 401. The pull succeeds only by the POST route with the refresh token.
  dockerConfig(R"({"auths":{")" + registry.host() + R"(":{"identitytoken":")" + TokenServer::kRefreshToken + R"("}}})");
  auto byIdentityToken = pull(registry.host() + "/tessary/test:1");
  ASSERT_TRUE(byIdentityToken) << byIdentityToken.error().message();
  EXPECT_EQ(byIdentityToken->layers.size(), 3u);

  // Here the token server refuses, not the registry, and the error must still be Unauthorized,
  // show the 401 and leave out the password.
  dockerConfig(R"({"auths":{")" + registry.host() + R"(":{"username":"alice","password":"guess"}}})");
  auto refused = pull(registry.host() + "/tessary/test:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(KindOf(refused.error()), ErrorKind::Unauthorized);
  EXPECT_TRUE(refused.error().contains("401")) << refused.error().message();
  EXPECT_FALSE(refused.error().contains("guess")) << refused.error().message();
}

TEST_F(RegistryTest, MissesAndUnreachableRegistriesFailClearly) {
  Registry registry(dir_);
  registry.push(Fixture("oci"), "tessary/test", "1");
  // An unknown repository, an unknown tag and a digest that was never pushed are all NotFound. A
  // port that refuses connections is Other, so that an unreachable registry is not mistaken for a
  // missing image.
  struct Case {
    std::string ref;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {registry.host() + "/tessary/absent:1", ErrorKind::NotFound, "not found"},
      {registry.host() + "/tessary/test:2", ErrorKind::NotFound, "not found"},
      {registry.host() + "/tessary/test@sha256:" + std::string(64, '0'), ErrorKind::NotFound, "not found"},
      {"127.0.0.1:" + std::to_string(tessary::testing::RefusingPort()) + "/tessary/test:1", ErrorKind::Other, "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto img = pull(c.ref);
    ASSERT_FALSE(img);
    EXPECT_EQ(KindOf(img.error()), c.kind) << img.error().message();
    EXPECT_TRUE(img.error().contains(c.text)) << img.error().message();
  }
  // Failed pulls must clean up after themselves as well.
  EXPECT_TRUE(dir_.leftovers().empty());
}

// Behind an HTTPS proxy the registry's own answers decide: a miss is a miss,
// a challenge is answered, a redirected blob arrives, and the pull goes
// through few tunnels.
TEST_F(RegistryTest, PullsThroughAnHttpsProxyReadTheRegistrysAnswers) {
  auto cert = tessary::testing::MakeSelfSignedCertificate(dir_.path(), {"registry.test"});
  std::string storage;
  // The registry's configuration needs this server's port, and the storage path is known only once
  // the registry exists. The handler therefore captures storage by reference, and it has to be
  // filled in before the first blob is fetched.
  LoopbackServer blobs([&](const RecordedRequest& r) {
    std::string data = Slurp(storage + r.path);
    // Slurp's empty result is treated as a missing file, so an empty blob would be answered with
    // 404 too.
    return data.empty() ? Reply::Status(404) : Reply::Ok(data);
  }, &cert);
  auto config = RegistryConfig::With(RegistryConfig::Auth::Htpasswd);
  config.tls = &cert;
  config.redirectBaseURL = "https://registry.test:" + std::to_string(blobs.port()) + "/";
  Registry registry(dir_, config);
  storage = registry.storage();
  registry.push(Fixture("oci"), "tessary/test", "1");
  tessary::testing::ConnectProxy proxy;
  // Set after push, so the proxy and certificate settings concern the pulls alone. The certificate
  // is self-signed, so the client has to be pointed to it before it can verify either server.
  env_.set("HTTPS_PROXY", proxy.url()).set("SSL_CERT_FILE", cert.certPath);
  const std::string host = "registry.test:" + registry.host().substr(registry.host().rfind(':') + 1);
  dockerConfig(R"({"auths":{")" + host + R"(":{"auth":")" + tessary::testing::Base64("alice:wonderland") + R"("}}})");

  // The login is valid, so the registry's 404 for the tag has to come through as NotFound and not
  // as a proxy or login error.
  auto missing = pull(host + "/tessary/test:nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(KindOf(missing.error()), ErrorKind::NotFound) << missing.error().message();
  EXPECT_TRUE(missing.error().contains("not found")) << missing.error().message();

  auto img = pull(host + "/tessary/test:1");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(FactsOf(*img), expected());
  EXPECT_FALSE(blobs.requests().empty()) << "the blobs came from the redirect's target";
  // The blob server has the registry's host name and differs in its port alone, which is already
  // another origin: the login must not go along.
  for (const auto& r : blobs.requests()) EXPECT_FALSE(r.header("Authorization")) << r.path;
  // "registry.test:" is 14 characters long; the ports after it differ between the registry and the
  // blob server.
  for (const auto& t : proxy.tunnels()) EXPECT_EQ(t.substr(0, 14), "registry.test:");
  // Two pulls, three layers and a config from two servers, a dozen requests
  // and more: connections are kept between them.
  EXPECT_LE(proxy.tunnels().size(), 6u);

  // The same image without a login: the 401 arrives through the tunnel and must be told apart from
  // a refusal by the proxy.
  dockerConfig("{}");
  auto refused = pull(host + "/tessary/test:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(KindOf(refused.error()), ErrorKind::Unauthorized) << refused.error().message();
}

// A blob store that answers with redirects to another origin gets the blob
// requests, and never the registry's credentials.
TEST_F(RegistryTest, BlobRedirectsFollowedWithoutCredentials) {
  // Filled in after the registry is built, because the registry's configuration needs the blob
  // server's URL first.
  std::string storage;
  LoopbackServer blobs([&](const RecordedRequest& r) {
    std::string data = Slurp(storage + r.path);
    return data.empty() ? Reply::Status(404) : Reply::Ok(data);
  });
  auto config = RegistryConfig::With(RegistryConfig::Auth::Htpasswd);
  config.redirectBaseURL = blobs.url("localhost") + "/";
  Registry registry(dir_, config);
  storage = registry.storage();
  registry.push(Fixture("oci"), "tessary/test", "1");
  dockerConfig(R"({"auths":{")" + registry.host() + R"(":{"auth":")" + tessary::testing::Base64("alice:wonderland") + R"("}}})");

  auto img = pull(registry.host() + "/tessary/test:1");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(FactsOf(*img), expected());
  // Taken after FactsOf has read the layers; a copy made right after the pull would lack their
  // requests.
  auto seen = blobs.requests();
  EXPECT_GE(seen.size(), 4u) << "configuration and three layers from the blob store";
  for (const auto& r : seen) EXPECT_FALSE(r.header("Authorization")) << r.path;
}

TEST_F(RegistryTest, TruncatedOrChangedBlobFailsItsDigest) {
  Registry registry(dir_);
  registry.push(Unpack(dir_, Fixture("zstd.tar"), "zstd"), "tessary/zstd", "1");
  auto img = pull(registry.host() + "/tessary/zstd:1");
  ASSERT_TRUE(img) << img.error().message();
  const Layer& plain = img->layers[1];  // uncompressed: a cut at a header boundary is still a valid tar
  // The image is open but this layer has not been read, so changing the registry's stored file
  // changes what the client receives for a digest it already knows.
  std::string file = registry.blobFile(plain.digest());
  std::string original = Slurp(file);

  // Both contents are built from the saved original, so the second case does not inherit the first
  // one's cut. 1024 bytes are two whole 512-byte tar blocks, which a tar reader alone could take
  // for a complete archive. Replacing the byte at offset 600 keeps the length, so only the digest
  // can give it away.
  struct Case {
    std::string name, content, text;
  } cases[] = {
      {"cut at a tar header boundary", original.substr(0, 1024), "unexpected EOF"},
      {"one byte changed", original.substr(0, 600) + "X" + original.substr(601), "digest mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of the statement, so the registry finds the complete
    // new content when the layer is requested.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto s = plain.uncompressed(Ctx::Background());
    ASSERT_TRUE(s) << s.error().message();
    // Opening the stream succeeds; the fault is known only when the last byte has been read, so
    // the layer has to be drained to see it.
    auto st = Drain(**s, [](const char*, size_t) { return Status(); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().contains(c.text)) << st.error().message();
    EXPECT_TRUE(st.error().contains(plain.digest())) << st.error().message();
  }
  EXPECT_TRUE(dir_.leftovers().empty());
}

// 503 and 429 answers in front of a real registry are retried.
TEST_F(RegistryTest, TransientFailuresRetried) {
  Registry registry(dir_);
  registry.push(Fixture("oci"), "tessary/test", "1");
  // Guards the counts, since requests may reach the handler from several threads.
  std::mutex mu;
  std::map<std::string, int> seen;
  LoopbackServer flaky([&](const RecordedRequest& r) {
    {
      // Held for the counting alone and released before the upstream request, so parallel fetches
      // do not wait for each other.
      std::lock_guard<std::mutex> lock(mu);
      // n is the count before this request: 0 for the first request to a path, which fails if it
      // is for a manifest or blob, and 1 or more for those passed on to the registry.
      int n = seen[r.path]++;
      if (r.path.find("/manifests/") != std::string::npos && n == 0) return Reply::Status(503);
      // Retry-After of 0 lets the client try again without a real wait.
      if (r.path.find("/blobs/") != std::string::npos && n == 0) return Reply{429, "", {{"Retry-After", "0"}}, 0, 0};
    }
    httplib::Client upstream("http://" + registry.host());
    // Accept decides which manifest type the registry returns and Range which part of a blob, so
    // these two must survive the relay.
    httplib::Headers headers;
    for (const auto& [k, v] : r.headers)
      if (k == "Accept" || k == "Range") headers.emplace(k, v);
    auto res = upstream.Get(r.target, headers);
    if (!res) return Reply::Status(502);
    Reply reply{res->status, res->body, {}, 0, 0};
    for (const char* h : {"Content-Type", "Docker-Content-Digest", "Content-Range"})
      if (res->has_header(h)) reply.headers.emplace_back(h, res->get_header_value(h));
    return reply;
  });
  auto img = pull("127.0.0.1:" + std::to_string(flaky.port()) + "/tessary/test:1");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(FactsOf(*img), expected());

  RegistryOptions once;
  once.maxAttempts = 1;
  // Without clearing, the manifest's path would already be counted and be served at once. With it
  // the first request gets 503 again, and a single allowed attempt makes that final.
  seen.clear();
  auto failed = pull("127.0.0.1:" + std::to_string(flaky.port()) + "/tessary/test:1", once);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().contains("503")) << failed.error().message();
}

// A layer whose connection breaks midway is picked up where it broke.
TEST_F(RegistryTest, BrokenBlobTransferResumedWithARange) {
  Registry registry(dir_);
  registry.push(Fixture("oci"), "tessary/test", "1");
  std::mutex mu;
  int blobGets = 0;
  std::vector<std::string> ranges;
  // The handler refers to proxy itself, which works because it runs when a request arrives, after
  // construction is complete.
  FakeEngine proxy("", [&](const std::string&, const std::string& path) -> EngineReply {
    std::string head = proxy.lastRequest();
    httplib::Client upstream("http://" + registry.host());
    httplib::Headers headers;
    std::string range;
    // The handler's arguments carry no headers, so they are cut out of the raw request. "Range: "
    // has 7 characters, so "Range: bytes=500-" gives "bytes=500-"; without the header range stays
    // empty.
    if (auto p = head.find("Range: "); p != std::string::npos) range = head.substr(p + 7, head.find("\r\n", p) - p - 7);
    if (!range.empty()) headers.emplace("Range", range);
    if (auto p = head.find("Accept: "); p != std::string::npos) headers.emplace("Accept", head.substr(p + 8, head.find("\r\n", p) - p - 8));
    auto res = upstream.Get(path, headers);
    if (!res) return {502, "", std::string::npos};
    EngineReply reply{res->status, res->body, std::string::npos};
    for (const char* h : {"Content-Type", "Docker-Content-Digest", "Content-Range"})
      if (res->has_header(h)) reply.headers.emplace_back(h, res->get_header_value(h));
    std::lock_guard<std::mutex> lock(mu);
    if (path.find("/blobs/") != std::string::npos) {
      // Records an empty string for a request without Range, so ranges has one entry for each blob
      // request that was relayed.
      ranges.push_back(range);
      // Blob requests count from 0: the configuration is 0 and the first layer 1. That one breaks
      // off halfway, for instance after 500 of 1000 bytes, and the client's next request for it is
      // delivered whole.
      if (blobGets++ == 1) reply.cutAfter = res->body.size() / 2;  // the first layer
    }
    return reply;
  });
  auto img = pull("127.0.0.1:" + std::to_string(proxy.port()) + "/tessary/test:1");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(FactsOf(*img), expected());
  // Locked only after FactsOf has read the layers, because the handler takes the same mutex to
  // answer those requests; holding it earlier would block them.
  std::lock_guard<std::mutex> lock(mu);
  // At least the configuration, the broken layer and its continuation.
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [](const std::string& r) { return r.rfind("bytes=", 0) == 0; }))
      << "the broken layer was asked for again from where it broke";
}

TEST_F(RegistryTest, EndedContextStopsThePull) {
  Registry registry(dir_);
  registry.push(Fixture("oci"), "tessary/test", "1");
  Ctx ctx = Ctx::Background().withCancel();
  auto ref = ParseReference(registry.host() + "/tessary/test:1");
  auto img = OpenFromRegistry(ctx, *ref, {});
  ASSERT_TRUE(img) << img.error().message();
  // The context given when opening the image still governs it afterwards: a layer read must fail
  // once that context is cancelled, even though the read itself is given a fresh background
  // context.
  ctx.cancel();
  auto s = img->layers[0].uncompressed(Ctx::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().contains("context canceled")) << s.error().message();
}

}  // namespace
}  // namespace tessary::image
