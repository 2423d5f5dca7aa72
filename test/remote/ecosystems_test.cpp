// The package repository client against a fake repository on loopback that
// checks basic authentication and serves files under exact request paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "auth/credential.h"
#include "fixture.h"
#include "platform/strings.h"
#include "remote/ecosystems.h"
#include "support/connect_proxy.h"
#include "support/fake_orvcli.h"

using namespace std::chrono_literals;
using namespace tessary;
using namespace tessary::remote;
using namespace tessary::testing;

namespace {

// The dots of the group id become slashes, and those slashes are sent escaped, so
// "org.apache.commons" stays one path segment, "org%2Fapache%2Fcommons". The fake repository
// compares raw request targets and decodes nothing, so these constants have to hold the escaped
// form letter for letter.
const std::string kMavenBase = "/java-all/org%2Fapache%2Fcommons/commons-lang3/3.12.0";
const std::string kSig = kMavenBase + "/commons-lang3-3.12.0.jar.ovn.sig";
const std::string kCrt = kMavenBase + "/commons-lang3-3.12.0.jar.ovn.crt";
const std::string kBundle = kMavenBase + "/commons-lang3-3.12.0.jar.ovn.bundle";
// Two spellings of one name: the directory holds the normalized "zope-interface", while the file
// keeps its own "zope.interface".
const std::string kPythonBase = "/python/integrity/zope-interface/5.0/zope.interface-5.0-py3-none-any.whl";

// Answers from a table of raw request targets (404 for the rest) and only to
// the expected basic-authentication pair (401 otherwise).
class FakeRepository {
public:
  // "token-user" is the user name the client sends along with a literal token, and the token
  // itself is the password. A test that passes a certificate has to use an https URL for this
  // server.
  explicit FakeRepository(std::string user = "token-user", std::string password = "repo-pass",
                          const TestCertificate* tls = nullptr)
      : user_(std::move(user)), password_(std::move(password)),
        server_([this](const RecordedRequest& r) { return answer(r); }, tls) {}

  // Serving a target again replaces its reply. The lock keeps this change apart from answer(),
  // which the server may be running for a request at the same moment.
  void serve(const std::string& target, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }
  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  // Taken from the server's own record and not from the table, so requests that ended in 404 or
  // 401 are listed too, in the order they were recorded.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  const LoopbackServer& server() const { return server_; }

private:
  // Credentials are checked before the table, so a wrong password gets 401 even for a path that is
  // served. They need no lock because nothing changes them after construction. The reply is
  // returned as a copy made under the lock, so a later serve() cannot alter an answer already
  // under way.
  Reply answer(const RecordedRequest& r) {
    if (r.basicAuth() != std::make_pair(user_, password_)) return Reply::Status(401, "unauthorized");
    std::lock_guard lock(mu_);
    auto it = replies_.find(r.target);
    return it == replies_.end() ? Reply::Status(404, "not found") : it->second;
  }

  // Members are destroyed in reverse order, so the server goes first and the strings, the mutex
  // and the table that answer() reads outlive it. Keep these above server_.
  std::string user_, password_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  LoopbackServer server_;  // last: it calls answer() as soon as it runs
};

std::shared_ptr<auth::CredentialProvider> token(const std::string& t) { return auth::NewLiteralCredentialProvider(t); }

class EcosystemsTest : public RemoteTest {
protected:
  // Makes a new client on every call. This matters because a client remembers its answers: a test
  // that changes the replies for paths already asked has to call this again to see the change.
  std::shared_ptr<EcosystemsProxyClient> client(const std::string& password = "repo-pass") {
    return NewEcosystemsProxyClient(repo_.url(), token(password));
  }
  // These coordinates are the ones spelled out in kSig, kCrt and kBundle. Change one side and the
  // other has to follow, or requests turn into 404s, which here look like "nothing published" and
  // not like an error.
  Expected<SignatureFiles> fetchCommonsLang(const EcosystemsProxyClient& c) {
    return c.FetchMavenSignatures(Ctx::Background(), "org.apache.commons", "commons-lang3", "3.12.0",
                                  "commons-lang3-3.12.0.jar");
  }

  FakeRepository repo_;
};

}  // namespace

// The certificate is not served, so its request ends in 404. The fetch must still succeed, leave
// CertPath empty and hand back the other two files.
TEST_F(EcosystemsTest, MavenSignaturesComeFromExactPathsIntoOneDirectory) {
  repo_.serve(kSig, Reply::Ok("SIG"));
  repo_.serve(kBundle, Reply::Ok("BUNDLE"));

  auto files = fetchCommonsLang(*client());
  ASSERT_TRUE(files) << files.error().message();
  // Sent together: the three arrive in any order.
  EXPECT_THAT(repo_.targets(), ::testing::UnorderedElementsAre(kSig, kCrt, kBundle));
  for (const auto& r : repo_.server().requests()) {
    EXPECT_EQ(r.basicAuth(), std::make_pair(std::string("token-user"), std::string("repo-pass")));
    EXPECT_EQ(r.headers.size(), 3u) << "Host, User-Agent and Authorization only";
  }
  EXPECT_TRUE(files->FoundSignatures);
  EXPECT_EQ(files->SignatureSource, "remote");
  EXPECT_EQ(ReadFile(files->SigPath), "SIG");
  EXPECT_EQ(strings::BaseName(files->SigPath), "commons-lang3-3.12.0.jar.ovn.sig");
  EXPECT_EQ(files->CertPath, "");
  EXPECT_EQ(ReadFile(files->BundlePath), "BUNDLE");
  EXPECT_EQ(tempDirOf(files->SigPath), tempDirOf(files->BundlePath));
  EXPECT_TRUE(StartsWith(tempDirOf(files->SigPath), "tessary-signatures-"));
  // One entry for two files: signature and bundle share a directory, so one clean-up removes both.
  EXPECT_EQ(leftovers().size(), 1u);

  EXPECT_TRUE(CleanupSignatureFiles(&*files));
  EXPECT_TRUE(leftovers().empty());
}

// Behind an HTTPS proxy the repository's answers decide (a 404 is no
// signature, not the proxy's "200 Connection established").
TEST_F(EcosystemsTest, ThroughAnHttpsProxyTheRepositoryAnswers) {
  TestDir dir;
  // The certificate is made for vendor.test because that is the host in the client's URL. TLS
  // checks that name, not the loopback address the proxy ends up connecting to.
  auto cert = MakeSelfSignedCertificate(dir.path(), {"vendor.test"});
  FakeRepository repo("token-user", "repo-pass", &cert);
  repo.serve(kSig, Reply::Ok("SIG"));
  ConnectProxy proxy;
  ScopedEnv env;
  // Both spellings of NO_PROXY are cleared, since an exemption inherited from the developer's
  // shell could send the requests past the proxy. The certificate is self-signed, so it has to be
  // named as a trusted root itself or the handshake fails.
  env.unset("NO_PROXY").unset("no_proxy").set("HTTPS_PROXY", proxy.url()).set("SSL_CERT_FILE", cert.certPath);

  auto c = NewEcosystemsProxyClient("https://vendor.test:" + std::to_string(repo.port()), token("repo-pass"));
  auto files = fetchCommonsLang(*c);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_TRUE(files->FoundSignatures);
  EXPECT_EQ(ReadFile(files->SigPath), "SIG");
  EXPECT_EQ(files->CertPath, "");
  EXPECT_EQ(files->BundlePath, "");
  EXPECT_THAT(repo.targets(), ::testing::UnorderedElementsAre(kSig, kCrt, kBundle));
  // At most one tunnel per request in flight.
  EXPECT_LE(proxy.tunnels().size(), 3u);
  // Tunnels are asked for by host name and port, which leaves resolving vendor.test to the proxy.
  for (const auto& t : proxy.tunnels()) EXPECT_EQ(t, "vendor.test:" + std::to_string(repo.port()));
  EXPECT_TRUE(CleanupSignatureFiles(&*files));
}

// The rules behind the table: 404 means absent and is no error; another failure of the signature
// or the certificate ends the fetch; a failure of the bundle counts as absent. A signature or a
// certificate alone is enough for FoundSignatures. In "certificate forbidden" the signature
// arrives with 200, yet the 403 that follows decides, and the signature already received must not
// stay on disk.
TEST_F(EcosystemsTest, MavenSignatureOutcomes) {
  struct Case {
    const char* name;
    std::map<std::string, int> statuses;  // by path; others 404
    std::string clientPassword;
    std::string error;  // empty: success
    bool found;
    // An exact count where the fetch succeeds, but an upper bound where it fails.
    size_t requests;
  };
  // The three requests go out together, so a failure of the first no longer
  // saves the others; the answers are still read in their order.
  const std::vector<Case> cases = {
      {"nothing published", {}, "repo-pass", "", false, 3},
      {"certificate forbidden", {{kSig, 200}, {kCrt, 403}}, "repo-pass",
       "failed to fetch certificate file: received non-OK response: 403", false, 3},
      {"signature server error", {{kSig, 500}}, "repo-pass", "failed to fetch signature file: received non-OK response: 500",
       false, 3},
      {"wrong credentials", {{kSig, 200}}, "wrong", "failed to fetch signature file: received non-OK response: 401", false, 3},
      {"bundle failure is ignored", {{kSig, 200}, {kBundle, 500}}, "repo-pass", "", true, 3},
      {"certificate alone", {{kCrt, 200}}, "repo-pass", "", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case, so that replies and recorded requests of one case cannot
    // leak into the next.
    FakeRepository repo;
    for (const auto& [path, status] : c.statuses) repo.serve(path, Reply::Status(status, "content"));
    auto files = NewEcosystemsProxyClient(repo.url(), token(c.clientPassword))
                     ->FetchMavenSignatures(Ctx::Background(), "org.apache.commons", "commons-lang3", "3.12.0",
                                            "commons-lang3-3.12.0.jar");
    // A failure answers at once, while the other two may still be on their way.
    if (c.error.empty()) EXPECT_EQ(repo.targets().size(), c.requests) << ::testing::PrintToString(repo.targets());
    else EXPECT_LE(repo.targets().size(), c.requests) << ::testing::PrintToString(repo.targets());
    if (!c.error.empty()) {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().message(), c.error);
    } else {
      ASSERT_TRUE(files) << files.error().message();
      EXPECT_EQ(files->FoundSignatures, c.found);
      // Holds for every successful case because no row serves the bundle with 200: it is either
      // 404 or, in "bundle failure is ignored", 500.
      EXPECT_EQ(files->BundlePath, "") << "a failed bundle counts as absent";
      if (!c.found) {
        // The joined string is empty only when both paths are, so one check covers the two.
        EXPECT_EQ(files->SigPath + files->CertPath, "");
      }
      CleanupSignatureFiles(&*files);
    }
    // Checked for failures as well: those return no record that could be cleaned up, so the client
    // has to remove what it wrote by itself.
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(EcosystemsTest, BaseURLIsUsedAsGiven) {
  auto trailing = NewEcosystemsProxyClient(repo_.url() + "/", token("repo-pass"));
  // Nothing is served in this test, so the requests end in 404 and the fetch succeeds with nothing
  // found. What counts here is which paths were asked for.
  ASSERT_TRUE(fetchCommonsLang(*trailing));
  EXPECT_THAT(repo_.targets(), ::testing::Contains("/" + kSig)) << "a trailing slash gives a double slash";

  // An empty base URL falls back to this variable. Its path is kept as a prefix, so the bundle is
  // asked for under "/mirror/java-all/...".
  env_.set("TESSARY_ECOSYSTEMS_URL", repo_.url() + "/mirror");
  auto byDefault = NewEcosystemsProxyClient("", token("repo-pass"));
  EXPECT_EQ(byDefault->baseURL(), repo_.url() + "/mirror");
  EXPECT_EQ(byDefault->timeout(), 30s);
  ASSERT_TRUE(fetchCommonsLang(*byDefault));
  EXPECT_THAT(repo_.targets(), ::testing::Contains("/mirror" + kBundle));
}

// An empty token fails while the credentials are being fetched, before anything is sent. The error
// speaks of the signature file because that answer is read first, although the certificate and the
// bundle have the same trouble.
TEST_F(EcosystemsTest, NoCredentialsMeansNoRequest) {
  auto c = NewEcosystemsProxyClient(repo_.url(), token(""));
  auto files = fetchCommonsLang(*c);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "failed to fetch signature file: failed to get credentials: no token provided");
  EXPECT_TRUE(repo_.targets().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EcosystemsTest, TimeLimitEndsARequest) {
  Reply slow = Reply::Ok("late");
  // 20 s against a limit of 300 ms: without a working limit the fetch would wait and then succeed
  // with "late". The certificate and the bundle get their 404 without delay, so the signature is
  // what runs out of time.
  slow.delaySeconds = 20;
  repo_.serve(kSig, slow);
  auto c = client();
  c->SetTimeout(300ms);
  auto files = fetchCommonsLang(*c);
  ASSERT_FALSE(files);
  // Compared by its beginning only, since the URL that follows holds a port that may differ from
  // run to run.
  EXPECT_TRUE(StartsWith(files.error().message(), "failed to fetch signature file: failed to send request: Get \""))
      << files.error().message();
  EXPECT_TRUE(files.error().contains("context deadline exceeded"));
  EXPECT_TRUE(leftovers().empty());
}

// A repository that asks to be asked later (429, 503 with Retry-After) is
// asked once more when the wait fits in the time left; a wait that does not
// fit, or a second refusal, is the answer.
TEST_F(EcosystemsTest, RetryAfterIsHonouredOnceWhenItFits) {
  // Traced for "503, wait of 1 s": the first request finds busy at 1, gets 503 and lowers it to 0;
  // the repeat finds 0 and gets the file, which makes 2 requests. In "busy twice" the repeat finds
  // 1 and is refused as well, and no third request follows. A wait of 3600 s is longer than the
  // client's time limit, so the first refusal stands. Without Retry-After there is no repeat.
  struct Case {
    const char* name;
    int status;
    std::string retryAfter;
    int busyAnswers;  // how often the repository answers busy before the file
    size_t requests;
    bool found;
  } cases[] = {
      {"503, wait of 1 s", 503, "1", 1, 2, true},
      {"429, wait of 1 s", 429, "1", 1, 2, true},
      {"busy twice", 503, "1", 2, 2, false},
      {"a wait past the time limit", 503, "3600", 1, 1, false},
      {"no Retry-After", 503, "", 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the handler changes it outside the test's own thread of control.
    std::atomic<int> busy{c.busyAnswers};
    LoopbackServer repo([&](const RecordedRequest& r) {
      // The signature and the certificate get 404 straight away, so whether the bundle arrives
      // alone decides FoundSignatures. This handler checks no credentials.
      if (r.target != kBundle) return Reply::Status(404);
      // Compares the value before the decrement, so a count of 1 gives exactly one busy answer.
      // Later requests push it below zero, which changes nothing.
      if (busy-- > 0) {
        Reply reply = Reply::Status(c.status);
        if (!c.retryAfter.empty()) reply.headers.emplace_back("Retry-After", c.retryAfter);
        return reply;
      }
      return Reply::Ok("BUNDLE");
    });
    auto client = NewEcosystemsProxyClient(repo.url(), token("repo-pass"));
    auto files = fetchCommonsLang(*client);
    ASSERT_TRUE(files) << files.error().message();  // a bundle that fails counts as absent
    EXPECT_EQ(files->FoundSignatures, c.found);
    size_t bundleRequests = 0;
    // Adds 1 for a match and 0 otherwise. The other two paths are left out because their requests
    // would blur the count of repeats.
    for (const auto& r : repo.requests()) bundleRequests += r.target == kBundle;
    EXPECT_EQ(bundleRequests, c.requests);
    EXPECT_TRUE(CleanupSignatureFiles(&*files));
  }
}

TEST_F(EcosystemsTest, MavenArtifactDownload) {
  const std::string path = kMavenBase + "/commons-lang3-3.12.0.jar";
  repo_.serve(path, Reply::Ok("JAR BYTES"));
  // Escaping differs by character: the slash made from the group's dot becomes %2F and a space
  // becomes %20, but "+" is sent as it is. A "+" turned into %2B, or a space turned into "+",
  // would miss this exact path and end in 404.
  repo_.serve("/java-all/com%2Facme/my%20app/1.0+build/my%20app-1.0+build.jar", Reply::Ok("ESCAPED"));
  auto c = client();

  auto got = c->FetchMavenArtifact(Ctx::Background(), "org.apache.commons", "commons-lang3", "3.12.0",
                                   "commons-lang3-3.12.0.jar");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ReadFile(got->path), "JAR BYTES");
  EXPECT_TRUE(StartsWith(tempDirOf(got->path), "tessary-checksum-"));
  // The record owns the directory its file lies in, so removing the directory takes the file with
  // it.
  EXPECT_EQ(got->directory.path(), std::filesystem::path(got->path).parent_path().string());
  EXPECT_TRUE(got->directory.remove());

  auto escaped = c->FetchMavenArtifact(Ctx::Background(), "com.acme", "my app", "1.0+build", "my app-1.0+build.jar");
  ASSERT_TRUE(escaped) << escaped.error().message();
  EXPECT_EQ(ReadFile(escaped->path), "ESCAPED");
  escaped = Fail("dropped");  // the record's end removes its directory

  // For an artifact 404 is an error, unlike for signature files, where it means that nothing was
  // published.
  auto missing = c->FetchMavenArtifact(Ctx::Background(), "org.apache.commons", "commons-lang3", "9.9", "x.jar");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to fetch artifact: empty path returned");

  // The client has not asked for this path before, so the reply can still be added after its
  // earlier fetches.
  repo_.serve(kMavenBase + "/forbidden.jar", Reply::Status(403));
  auto forbidden = c->FetchMavenArtifact(Ctx::Background(), "org.apache.commons", "commons-lang3", "3.12.0", "forbidden.jar");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), "received non-OK response: 403");
  EXPECT_TRUE(leftovers().empty());
}

// A fetch's directory is made only when a file arrives: where none can be
// made, the usual 404s still answer, and a file served fails on it.
TEST_F(EcosystemsTest, DirectoriesAreMadeOnlyForFilesThatArrive) {
  // Names a directory that does not exist, so creating a temporary directory inside it fails.
  env_.set("TMPDIR", dir_.tmp() + "/missing");
  auto c = client();
  auto missing = c->FetchMavenArtifact(Ctx::Background(), "org.apache.commons", "commons-lang3", "9.9", "x.jar");
  ASSERT_FALSE(missing);
  // Callers can tell "not there" from other failures by the type inside the error, without reading
  // its text.
  EXPECT_TRUE(missing.error().find<ArtifactNotFound>());
  auto none = fetchCommonsLang(*c);
  // Three 404s write nothing and so never need a directory; the fetch succeeds with nothing found.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->FoundSignatures);

  // A client keeps the answers of its run: a new one asks again.
  repo_.serve(kSig, Reply::Ok("SIG"));
  c = client();
  auto served = fetchCommonsLang(*c);
  ASSERT_FALSE(served);
  EXPECT_TRUE(StartsWith(served.error().message(), "failed to create temporary directory: ")) << served.error().message();
  // bundle.json does arrive here; the failure comes afterwards, when there is nowhere to put it.
  // Such a local failure must end the fetch, because trying the other location could not help and
  // would hide the cause.
  repo_.serve(kPythonBase + "/bundle.json", Reply::Ok("{}"));
  auto provenance = c->FetchPythonProvenanceFiles(Ctx::Background(), "zope.interface", "5.0",
                                                  "zope.interface-5.0-py3-none-any.whl");
  ASSERT_FALSE(provenance);
  EXPECT_TRUE(StartsWith(provenance.error().message(), "failed to create temporary directory: "))
      << provenance.error().message();
  EXPECT_THAT(repo_.targets(), ::testing::Contains(kPythonBase + "/bundle.json"));
  EXPECT_THAT(repo_.targets(), ::testing::Not(::testing::Contains(kPythonBase + "/provenance")))
      << "the legacy location is not tried";
  EXPECT_TRUE(leftovers().empty());
}

// bundle.json is asked for first, and a 404 or 500 there leads on to provenance. From then on the
// second answer decides: a 200 is accepted if its content passes as a signature bundle, a 404
// gives the "neither" error, and a 500 is reported with its status. The in-toto statement shows
// that a 200 alone is not enough.
TEST_F(EcosystemsTest, PythonProvenanceLocations) {
  const std::string intoto = R"({"_type": "https://in-toto.io/Statement/v1", "subject": []})";
  struct Case {
    const char* name;
    Reply bundle;
    Reply provenance;
    std::string error;       // empty: success
    std::string fileName;    // of the file handed back
  };
  const std::vector<Case> cases = {
      {"current location", Reply::Ok(R"({"mediaType": "application/vnd.dev.sigstore.bundle+json"})"), Reply::Status(404), "",
       "bundle.json"},
      {"legacy bundle", Reply::Status(404), Reply::Ok(R"({"foo": 1})"), "", "provenance"},
      {"legacy statement", Reply::Status(404), Reply::Ok(intoto), "provenance file does not contain a valid signature bundle", ""},
      {"neither", Reply::Status(404), Reply::Status(404), "neither bundle.json nor provenance files found (both returned 404)", ""},
      {"error then missing", Reply::Status(500), Reply::Status(404),
       "neither bundle.json nor provenance files found (both returned 404)", ""},
      {"missing then error", Reply::Status(404), Reply::Status(500),
       "failed to fetch signature from both bundle.json and provenance locations: received non-OK response: 500", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRepository repo;
    repo.serve(kPythonBase + "/bundle.json", c.bundle);
    repo.serve(kPythonBase + "/provenance", c.provenance);
    // Asked for as "Zope.Interface", yet the request has to arrive under "zope-interface": the
    // client normalizes the package name but leaves the file name as given.
    auto files = NewEcosystemsProxyClient(repo.url(), token("repo-pass"))
                     ->FetchPythonProvenanceFiles(Ctx::Background(), "Zope.Interface", "5.0",
                                                  "zope.interface-5.0-py3-none-any.whl");
    // The two locations are asked one after the other, not together as for Maven, so the order can
    // be checked.
    EXPECT_EQ(repo.targets().front(), kPythonBase + "/bundle.json");
    if (c.error.empty()) {
      ASSERT_TRUE(files) << files.error().message();
      EXPECT_EQ(strings::BaseName(files->BundlePath), c.fileName);
      // One file plays all three parts: signature, certificate and bundle paths are the same.
      EXPECT_EQ(files->SigPath, files->BundlePath);
      EXPECT_EQ(files->CertPath, files->BundlePath);
      EXPECT_TRUE(files->FoundSignatures);
      EXPECT_EQ(files->SignatureSource, "remote");
      EXPECT_TRUE(StartsWith(tempDirOf(files->BundlePath), "tessary-python-signatures-"));
      CleanupSignatureFiles(&*files);
    } else {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().message(), c.error);
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(EcosystemsTest, SignatureBundleDetection) {
  struct Case {
    const char* content;  // nullptr: no file
    bool bundle;
  };
  // Detection works by exclusion. A missing file, broken JSON and an array are refused, and so is
  // an object with "_type" or "predicateType", which marks a bare statement; the key counts even
  // when its value is null. Other content passes, including an object with unknown fields such as
  // {"foo": 1} and a plain null.
  for (const auto& c : {Case{nullptr, false}, Case{"{not json", false}, Case{"[1, 2]", false}, Case{"null", true},
                        Case{R"({"_type": "https://in-toto.io/Statement/v0.1"})", false},
                        Case{R"({"predicateType": null})", false},
                        Case{R"({"mediaType": "application/vnd.dev.sigstore.bundle.v0.3+json"})", true},
                        Case{R"({"verificationMaterial": {}})", true},
                        Case{R"({"base64Signature": "x", "cert": "y"})", true}, Case{R"({"foo": 1})", true}}) {
    std::string path = dir_.path() + "/candidate";
    // Clears the file of the case before, so that a case without content really finds none.
    // Removing a file that is not there is no error.
    std::filesystem::remove(path);
    if (c.content) dir_.write("candidate", c.content);
    EXPECT_EQ(isSignatureBundle(path), c.bundle) << (c.content ? c.content : "(missing)");
  }
  EXPECT_EQ(normalizePythonPackageName("Zope.Interface"), "zope-interface");
  // Letters are lowered and each run of dots, dashes and underscores becomes one dash: "__" gives
  // "-" and "-._" gives "-" as well.
  EXPECT_EQ(normalizePythonPackageName("My__Odd-._Name"), "my-odd-name");
}

TEST_F(EcosystemsTest, ConcurrentFetchesShareOnePullToken) {
  // The nested-archive workers share one client; orvcli must run once.
  WriteFakeOrvcli(dir_, [] {
    FakeOrvcliOptions o;
    // Keeps the first run of orvcli busy long enough for the other threads to need the token too.
    // If they did not wait for that run, they would start their own and the count below would
    // exceed one.
    o.sleepSeconds = 0.3;
    return o;
  }());
  // The fake's directory stands first, so it is found before another orvcli on the machine.
  env_.set("PATH", dir_.bin() + ":/usr/bin:/bin");
  env_.set("HOME", dir_.path() + "/home");
  // This pair has to match what the fake orvcli hands out; otherwise the signature request gets
  // 401 and the fetches fail.
  FakeRepository repo("identity-123", "pull-token-secret");
  repo.serve(kSig, Reply::Ok("SIG"));
  auto provider = auth::CreateDefaultCredentialProvider("", "", true, QuietDiagnostics(), "acme");
  auto c = NewEcosystemsProxyClient(repo.url(), *provider);

  std::vector<Expected<SignatureFiles>> results;
  // The slots are filled before any thread starts, so the vector never grows while in use. Each
  // thread then writes its own slot, and no lock is needed.
  for (int i = 0; i < 5; ++i) results.emplace_back(Fail("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // i is captured by value because the loop goes on changing its own; results and c are
      // captured by reference, which holds because the threads are joined before either goes away.
      results[i] = c->FetchMavenSignatures(Ctx::Background(), "org.apache.commons", "commons-lang3", "3.12.0",
                                           "commons-lang3-3.12.0.jar");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(FakeOrvcliCalls(dir_).size(), 1u);
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->FoundSignatures);
    CleanupSignatureFiles(&*r);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EcosystemsTest, CleanupRemovesOnlyTheFetchedDirectory) {
  repo_.serve(kSig, Reply::Ok("SIG"));
  repo_.serve(kCrt, Reply::Ok("CRT"));
  auto fetched = fetchCommonsLang(*client());
  ASSERT_TRUE(fetched) << fetched.error().message();
  // Copied now, since it is still needed to check the disk after the clean-up.
  const std::string fetchedDir = fetched->Directory.path();
  EXPECT_EQ(std::filesystem::path(fetched->SigPath).parent_path().string(), fetchedDir);
  EXPECT_EQ(std::filesystem::path(fetched->CertPath).parent_path().string(), fetchedDir);

  // A record that names a user's own files, as signature files found beside
  // a local artifact do: cleaning it up must not delete the user's directory.
  const std::string user = dir_.path() + "/project";
  std::filesystem::create_directories(user);
  dir_.write("project/app.jar.ovn.sig", "SIG");
  dir_.write("project/app.jar.ovn.crt", "CRT");
  // The last field is the owned directory, left empty here. Clean-up goes by that field and not by
  // the paths, which is why a hand-made record deletes nothing.
  SignatureFiles local{"", user + "/app.jar.ovn.sig", user + "/app.jar.ovn.crt", user + "/app.jar.ovn.bundle", true, "local", {}};
  // Even a hand-made record naming the fetched directory does not own it.
  SignatureFiles pointing{"", fetched->SigPath, "", "", true, "remote", {}};

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(CleanupSignatureFiles(local));
  EXPECT_TRUE(CleanupSignatureFiles(pointing));
  EXPECT_TRUE(CleanupSignatureFiles(nullptr));
  // Still there after the three calls above, one of which named a file inside it. The next call,
  // with the record that owns the directory, is what removes it.
  EXPECT_TRUE(std::filesystem::exists(fetchedDir));
  EXPECT_TRUE(CleanupSignatureFiles(&*fetched));
  EXPECT_TRUE(CleanupSignatureFiles(&*fetched)) << "a second clean-up does nothing";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no warnings";

  EXPECT_EQ(ReadFile(user + "/app.jar.ovn.sig"), "SIG");
  EXPECT_EQ(ReadFile(user + "/app.jar.ovn.crt"), "CRT");
  EXPECT_FALSE(std::filesystem::exists(fetchedDir));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EcosystemsTest, AFetchedRecordRemovesItsDirectoryWhenItEnds) {
  repo_.serve(kSig, Reply::Ok("SIG"));
  {
    // The client is a temporary and ends with this statement; the record and its files must
    // outlive it.
    auto files = fetchCommonsLang(*client());
    ASSERT_TRUE(files) << files.error().message();
    SignatureFiles moved = std::move(*files);
    // Destroys the moved-from record while the new owner is alive. Had the move left ownership
    // behind, the directory would vanish here and moved.SigPath would name nothing.
    files = Fail("moved out");
    EXPECT_EQ(leftovers().size(), 1u) << "the moved-from record gave up the directory, not removed it";
    EXPECT_EQ(ReadFile(moved.SigPath), "SIG");
  }
  EXPECT_TRUE(leftovers().empty());
}
