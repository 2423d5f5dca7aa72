// Remote artifact references: parsing, the three fetchers against download
// servers on loopback, error classification and clean-up.
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/strings.h"
#include "remote/factory.h"
#include "remote/fetcher/interface.h"
#include "remote/remote.h"

using namespace std::chrono_literals;
using namespace tessary;
using namespace tessary::remote;
using namespace tessary::testing;

namespace {

// Distinctive enough not to turn up in output by chance, so finding a piece of it means that the
// key was printed.
const std::string kKey = "KEY-zq81-DISTINCTIVE-77xw";

class FetchTest : public RemoteTest {
protected:
  // A cloudsmith reference names no host, so this variable is what leads it to the loopback
  // server. The constructor's body runs after the members are built, so server_ already has its
  // URL.
  FetchTest() { env_.set("TESSARY_CLOUDSMITH_DOWNLOAD_URL", server_.url()); }

  // Downloads and, on success, reads the file; the download removes it.
  Expected<std::string> fetch(const std::string& reference, Duration timeout = 10s, bool verbose = false) {
    auto got = FetchArtifact(Ctx::Background(), reference, Diagnostics(verbose), timeout);
    if (!got) return Fail(got.error());
    // Kept as a copy because got is overwritten below, and the parent directory is still checked
    // after that.
    const std::string path = got->path();
    EXPECT_EQ(got->originalReference, reference);
    // Alone in a directory of its own, under the name its URL gives it.
    auto parent = std::filesystem::path(path).parent_path();
    EXPECT_TRUE(StartsWith(parent.filename().string(), "remote-artifact-")) << path;
    EXPECT_EQ(parent.parent_path(), std::filesystem::path(dir_.tmp()));
    // Set only when a download succeeds; after a failure it still holds the name from the one
    // before.
    lastName = strings::BaseName(path);
    // Has to be read before the next statement, which drops the download and its directory with
    // it.
    std::string content = ReadFile(path);
    got = Fail("dropped");
    EXPECT_FALSE(std::filesystem::exists(parent)) << "the download owns its directory";
    return content;
  }
  std::string base() const { return server_.url(); }
  std::string lastName;  // the file name of the last download
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // Needs at least one recorded request, since back() on an empty list is undefined.
  RecordedRequest lastRequest() const { return server_.requests().back(); }

  // Echoes the request target, so the downloaded content shows which path was really asked for.
  // Declared above server_, whose callback uses it. The callback looks it up for every request, so
  // a test can replace it, but should do so before sending anything, as no lock guards it.
  std::function<Reply(const RecordedRequest&)> handler_ = [](const RecordedRequest& r) {
    return Reply::Ok("content of " + r.target);
  };
  LoopbackServer server_{[this](const RecordedRequest& r) { return handler_(r); }};
};

}  // namespace

TEST(RemoteReference, ParsesTheThreeForms) {
  ScopedEnv env;
  // With the variable unset the built-in download host is used, which the expected cloudsmith URLs
  // rely on.
  env.unset("TESSARY_CLOUDSMITH_DOWNLOAD_URL");
  struct Case {
    std::string reference;
    std::string service, serviceURL, path;
  };
  const std::string cs = "https://dl.cloudsmith.io/public/acme";
  // A host without a scheme gets https, while an explicit http is kept. User info, query and
  // fragment are dropped and the path is decoded, so "/a%20b/app.jar?x=1#frag" becomes "/a
  // b/app.jar". For JFrog the browser prefix "/ui/repos/tree/General/" is turned into
  // "/artifactory/". For Cloudsmith a leading "maven" segment moves from the path into the service
  // URL, and the repository "maven-releases" gets that segment added, but not when the reference
  // has no path.
  for (const auto& c : std::vector<Case>{
           {"remote:example.com/path/app.jar", "generic", "https://example.com", "/path/app.jar"},
           {"remote:http://example.com:8080/a%20b/app.jar?x=1#frag", "generic", "http://example.com:8080", "/a b/app.jar"},
           {"remote:https://user:pw@example.com", "generic", "https://example.com", ""},
           {"jfrog:acme.jfrog.io/artifactory/libs/app.jar", "jfrog", "https://acme.jfrog.io", "/artifactory/libs/app.jar"},
           {"jfrog:http://acme.jfrog.io/ui/repos/tree/General/libs-release/com/acme/app/1.0/app-1.0.jar", "jfrog",
            "http://acme.jfrog.io", "/artifactory/libs-release/com/acme/app/1.0/app-1.0.jar"},
           {"jfrog:https://acme.jfrog.io/custom/path.jar", "jfrog", "https://acme.jfrog.io", "/custom/path.jar"},
           {"cloudsmith:acme/libs", "cloudsmith", cs + "/libs", ""},
           {"cloudsmith:acme/libs/com/acme/app.jar", "cloudsmith", cs + "/libs", "com/acme/app.jar"},
           {"cloudsmith:acme/maven-releases/com/acme/app.jar", "cloudsmith", cs + "/maven-releases/maven", "com/acme/app.jar"},
           {"cloudsmith:acme/libs/maven/com/acme/app.jar", "cloudsmith", cs + "/libs/maven", "com/acme/app.jar"},
           {"cloudsmith:acme/maven-releases", "cloudsmith", cs + "/maven-releases", ""},
       }) {
    auto r = ParseRemoteArtifactURL(c.reference);
    ASSERT_TRUE(r) << c.reference << ": " << r.error().message();
    EXPECT_EQ(ServiceName(r->service), c.service) << c.reference;
    EXPECT_EQ(r->serviceURL, c.serviceURL) << c.reference;
    EXPECT_EQ(r->path, c.path) << c.reference;
  }

  // Forms that must be refused. A JFrog host alone or with just "/" names no artifact, and a UI
  // address with a second "General" segment is rejected instead of being split at one of the two.
  // Errors from URL parsing keep their full text after a prefix that tells which kind of reference
  // was wrong.
  for (const auto& [reference, error] : std::vector<std::pair<std::string, std::string>>{
           {"jfrog:acme.jfrog.io", "JFrog URL must include repository and artifact path"},
           {"jfrog:https://acme.jfrog.io/", "JFrog URL must include repository and artifact path"},
           {"jfrog:https://acme.jfrog.io/ui/repos/tree/General/a/General/b.jar",
            "invalid JFrog UI URL format, expected /ui/repos/tree/General/<repo>/<path>"},
           {"jfrog:https://acme jfrog/x.jar", "invalid JFrog URL: parse \"https://acme jfrog/x.jar\": invalid character \" \" in host name"},
           {"remote:https://host:abc/x.jar", "invalid remote URL: parse \"https://host:abc/x.jar\": invalid port \":abc\" after host"},
           {"cloudsmith:acme", "cloudsmith reference must be at least cloudsmith:<org>/<repo>"},
           {"ftp://example.com/x.jar",
            "invalid remote URL format. Expected: remote:example.com/path/to/artifact.jar, "
            "jfrog:mycompany.jfrog.io/artifactory/repo/path.jar, or cloudsmith:org/repo/path.jar"},
       }) {
    auto r = ParseRemoteArtifactURL(reference);
    ASSERT_FALSE(r) << reference;
    EXPECT_EQ(r.error().message(), error);
  }
  // CreateFetcher parses the reference itself and puts its own prefix before the parser's message,
  // which stays unchanged.
  EXPECT_EQ(CreateFetcher("cloudsmith:acme", 1s).error().message(),
            "failed to parse remote artifact reference: cloudsmith reference must be at least cloudsmith:<org>/<repo>");
}

TEST(RemoteReference, SecretsAreMaskedWhereShown) {
  // Parameters are masked by name, in the query and in the fragment, with "&" or ";" between them;
  // neighbours such as "sv", "state" and "X-Amz-Date" stay readable. In user info the password is
  // masked and the user name kept. The mask has a fixed length, so "s1" becomes "xxxxx" and its
  // size is not shown. Masking applies to references with a service prefix.
  for (const auto& [reference, shown] : std::vector<std::pair<std::string, std::string>>{
           {"remote:https://u:pw@h/a.jar?X-Amz-Signature=s1&X-Amz-Date=2024&key=k", "remote:https://u:xxxxx@h/a.jar?X-Amz-Signature=xxxxx&X-Amz-Date=2024&key=xxxxx"},
           {"remote:h/a.jar?sv=2022&sig=s2", "remote:h/a.jar?sv=2022&sig=xxxxx"},
           {"jfrog:h/artifactory/a.jar?access_token=t;api_key=k#frag", "jfrog:h/artifactory/a.jar?access_token=xxxxx;api_key=xxxxx#frag"},
           {"remote:h/a.jar#id_token=t&state=1", "remote:h/a.jar#id_token=xxxxx&state=1"},
           {"cloudsmith:org/repo/a.jar?token=t", "cloudsmith:org/repo/a.jar?token=xxxxx"},
           {"remote:h/a.jar?token=&sig&v=1", "remote:h/a.jar?token=&sig&v=1"},  // nothing to hide
           {"remote:h/a.jar", "remote:h/a.jar"},
           {"app.jar?token=t", "app.jar?token=t"},  // a local file's name is the user's own
       }) {
    EXPECT_EQ(RedactReference(reference), shown);
  }
}

TEST_F(FetchTest, APIKeysComeFromTheEnvironment) {
  // Holds only while neither JFROG_API_KEY nor ARTIFACT_API_KEY is set, so keys from the
  // developer's environment must not reach this test.
  EXPECT_EQ(fetcher::GetAPIKey(ServiceKind::JFrog), "");
  env_.set("JFROG_API_KEY", "jf").set("CLOUDSMITH_API_KEY", "cs");
  EXPECT_EQ(fetcher::GetAPIKey(ServiceKind::JFrog), "jf");
  EXPECT_EQ(fetcher::GetAPIKey(ServiceKind::Cloudsmith), "cs");
  // No variable of its own: the generic service sees ARTIFACT_API_KEY or nothing.
  EXPECT_EQ(fetcher::GetAPIKey(ServiceKind::Generic), "");
  env_.set("ARTIFACT_API_KEY", "any");
  // ARTIFACT_API_KEY wins over the service's own key, which is still set here.
  EXPECT_EQ(fetcher::GetAPIKey(ServiceKind::JFrog), "any");
  EXPECT_EQ(fetcher::GetAPIKey(ServiceKind::Cloudsmith), "any");
  EXPECT_EQ(fetcher::GetAPIKey(ServiceKind::Generic), "any");
}

TEST_F(FetchTest, EachServiceRequestsItsURLWithItsCredentials) {
  env_.set("JFROG_API_KEY", "jf-key").set("CLOUDSMITH_API_KEY", "cs-key");
  struct Case {
    std::string reference;
    std::string target;
    std::string authorization;  // expected, or "" for none
    std::string apiKey;
    std::string name;  // of the downloaded file
  };
  // The path is decoded when parsed and encoded again when sent, so "a%20b" arrives unchanged,
  // while the query is left out. The file is named after the last path segment, or "artifact"
  // where the path ends in a slash. JFrog gets its key as a Bearer token and Cloudsmith in
  // X-Api-Key, so each row expects at most one of the two headers.
  for (const auto& c : std::vector<Case>{
           {"remote:" + base() + "/files/a%20b/app.zip?ignored=1", "/files/a%20b/app.zip", "", "", "app.zip"},
           {"remote:" + base(), "/", "", "", "artifact"},
           {"jfrog:" + base() + "/artifactory/libs/app.zip", "/artifactory/libs/app.zip", "Bearer jf-key", "", "app.zip"},
           {"jfrog:" + base() + "/ui/repos/tree/General/libs-release/com/acme/app/1.0/app-1.0.jar",
            "/artifactory/libs-release/com/acme/app/1.0/app-1.0.jar", "Bearer jf-key", "", "app-1.0.jar"},
           {"cloudsmith:acme/libs/app.zip", "/public/acme/libs/app.zip", "", "cs-key", "app.zip"},
           {"cloudsmith:acme/libs", "/public/acme/libs/", "", "cs-key", "artifact"},
           {"cloudsmith:acme/maven-releases/com/acme/app.jar", "/public/acme/maven-releases/maven/com/acme/app.jar", "", "cs-key",
            "app.jar"},
       }) {
    SCOPED_TRACE(c.reference);
    auto content = fetch(c.reference);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, "content of " + c.target);
    EXPECT_EQ(lastName, c.name);
    auto r = lastRequest();
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("User-Agent"), "tessary-analyzer/1.0");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Authorization").value_or(""), c.authorization);
    EXPECT_EQ(r.header("X-Api-Key").value_or(""), c.apiKey);
  }

  // The generic fetcher never sends credentials, whatever the environment holds.
  env_.set("ARTIFACT_API_KEY", "any-key");
  ASSERT_TRUE(fetch("remote:" + base() + "/x.zip"));
  // GetAPIKey does return this key for the generic service, so leaving it out is the fetcher's
  // doing.
  EXPECT_FALSE(lastRequest().header("Authorization"));
  ASSERT_TRUE(fetch("jfrog:" + base() + "/artifactory/x.zip"));
  // JFROG_API_KEY still holds "jf-key", so this also shows that the general key takes precedence
  // in a real request.
  EXPECT_EQ(lastRequest().header("Authorization"), "Bearer any-key");
}

TEST_F(FetchTest, StatusCodesBecomeAdvice) {
  // The last path segment is the status to answer with: "/artifactory/503" gets 503. References in
  // this test therefore have to end in a number, or stoi throws.
  handler_ = [](const RecordedRequest& r) { return Reply::Status(std::stoi(strings::BaseName(r.path))); };
  struct Case {
    std::string reference;
    std::string error;
  };
  const std::string jf = "jfrog:" + base() + "/artifactory/";
  const std::string gen = "remote:" + base() + "/";
  // A 401 gets its own message without the prefix "failed to download artifact:", which the other
  // statuses carry. JFrog differs from the generic texts only at 401, where it names the variable
  // to set. Cloudsmith has its own wording for all four statuses listed.
  for (const auto& c : std::vector<Case>{
           {gen + "401", "authentication failed (401 Unauthorized): Check API credentials"},
           {gen + "403", "failed to download artifact: access denied (403 Forbidden): Verify API key permissions for the repository"},
           {gen + "404", "failed to download artifact: artifact not found (404): Check the URL and artifact path"},
           {gen + "500", "failed to download artifact: failed to download artifact, status: 500 Internal Server Error"},
           {jf + "401", "authentication failed for JFrog: Set JFROG_API_KEY environment variable"},
           {jf + "403", "failed to download artifact: access denied (403 Forbidden): Verify API key permissions for the repository"},
           {jf + "503", "failed to download artifact: failed to download artifact, status: 503 Service Unavailable"},
           {"cloudsmith:acme/libs/401", "authentication failed for Cloudsmith: Set CLOUDSMITH_API_KEY environment variable"},
           {"cloudsmith:acme/libs/403",
            "failed to download artifact: access denied to Cloudsmith repository: Verify API key permissions"},
           {"cloudsmith:acme/libs/404",
            "failed to download artifact: artifact not found in Cloudsmith repository: Check the URL and artifact path"},
           {"cloudsmith:acme/libs/500",
            "failed to download artifact: failed to download Cloudsmith artifact, status: 500 Internal Server Error"},
       }) {
    auto got = FetchArtifact(Ctx::Background(), c.reference, Diagnostics(), 10s);
    ASSERT_FALSE(got) << c.reference;
    EXPECT_EQ(got.error().message(), c.error) << c.reference;
    // A refused download must leave no directory behind, as the caller gets no record that could
    // remove it.
    EXPECT_TRUE(leftovers().empty()) << c.reference;
  }
}

TEST_F(FetchTest, KeysNeverFollowARedirectToAnotherOrigin) {
  env_.set("ARTIFACT_API_KEY", kKey);
  handler_ = [this](const RecordedRequest& r) {
    if (strings::Contains(r.path, "/away/")) return Reply::Redirect(302, server_.url("localhost") + "/final/app.zip");
    // A relative location stays on the same host and port, so the key has to be sent again.
    if (strings::Contains(r.path, "/near/")) return Reply::Redirect(301, "/final/app.zip");
    return Reply::Ok("artifact");
  };
  for (const std::string& reference : std::vector<std::string>{"jfrog:" + base() + "/away/app.zip", "cloudsmith:acme/libs/away/app.zip",
                                                                "jfrog:" + base() + "/near/app.zip", "cloudsmith:acme/libs/near/app.zip"}) {
    SCOPED_TRACE(reference);
    // The server's record grows over the whole loop, so the two requests of this round start at
    // this index.
    auto before = server_.requests().size();
    auto content = fetch(reference);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, "artifact");
    auto seen = server_.requests();
    // Has to stop the test on a mismatch, because the next lines index both requests.
    ASSERT_EQ(seen.size(), before + 2);
    const auto& first = seen[before];
    const auto& second = seen[before + 1];
    // Which header carries the key depends on the service, so either one will do. Without this
    // check a key that was never sent would pass as one properly withheld.
    EXPECT_TRUE(first.header("Authorization") || first.header("X-Api-Key"));
    // The Host header tells the two names of the server apart.
    bool sameOrigin = second.host == hostPort();
    EXPECT_EQ(sameOrigin, reference.find("/near/") != std::string::npos);
    // Checks both directions: the key is dropped on the way to "localhost" and kept on a redirect
    // within the origin.
    EXPECT_EQ(second.header("Authorization").has_value() || second.header("X-Api-Key").has_value(), sameOrigin);
    EXPECT_EQ(second.header("User-Agent"), "tessary-analyzer/1.0");
  }
}

TEST_F(FetchTest, TransportFailuresAreClassifiedAndLeaveNothing) {
  handler_ = [](const RecordedRequest& r) {
    Reply reply = Reply::Ok(std::string(4096, 'z'));
    // One path holds back the answer and the other stalls its body. Both must end in the same
    // timeout message, wherever in the exchange the time ran out.
    if (strings::HasSuffix(r.path, "/slow-headers/app.zip")) reply.delaySeconds = 20;
    if (strings::HasSuffix(r.path, "/slow-body/app.zip")) reply.stallSeconds = 20;
    return reply;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusingPort());
  struct Case {
    std::string reference;
    std::string error;
  };
  // The messages name the service URL and not the whole reference, so for Cloudsmith they include
  // "/public/acme/libs" but not the artifact path. The ".invalid" domain is reserved and never
  // resolves, which makes the DNS failure repeatable.
  for (const auto& c : std::vector<Case>{
           {"remote:" + refused + "/app.zip", "connection refused to " + refused + ": Service may be down or URL incorrect"},
           {"jfrog:http://no-such-host.invalid/artifactory/app.zip",
            "DNS lookup failed for http://no-such-host.invalid: Check URL and network connection"},
           {"remote:" + base() + "/slow-headers/app.zip",
            "connection timed out downloading from " + base() + ": Use --remote-timeout to increase"},
           {"cloudsmith:acme/libs/slow-headers/app.zip",
            "connection timed out downloading from " + base() + "/public/acme/libs: Use --remote-timeout to increase"},
           {"jfrog:" + base() + "/slow-body/app.zip",
            "connection timed out downloading from " + base() + ": Use --remote-timeout to increase"},
       }) {
    SCOPED_TRACE(c.reference);
    auto start = Clock::now();
    auto got = FetchArtifact(Ctx::Background(), c.reference, Diagnostics(), 500ms);
    // Well above the 500 ms limit, to allow for a slow machine, and well below the 20 s the server
    // would take.
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(leftovers().empty());
  }

  // A transport failure that is none of the three keeps its text, prefixed twice.
  auto nothing = FetchArtifact(Ctx::Background(), "remote:" + base() + "/x.zip", Diagnostics(), 10s);
  // Plain HTTP to this port works, so the failure below comes from TLS and not from an unreachable
  // server.
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->dir.remove());
  // Speaks TLS to a server that answers in plain HTTP, so the handshake fails. This is neither a
  // refusal, a DNS error nor a timeout.
  auto tls = FetchArtifact(Ctx::Background(), "remote:https://127.0.0.1:" + std::to_string(server_.port()) + "/x.zip",
                           Diagnostics(), 10s);
  ASSERT_FALSE(tls);
  // Only the beginning is compared; the rest of the text comes from lower layers.
  EXPECT_TRUE(StartsWith(tls.error().message(), "failed to download artifact: failed to download artifact: Get \"https://"))
      << tls.error().message();
}

TEST_F(FetchTest, ZeroOrNegativeTimeLimitMeansNoLimit) {
  handler_ = [](const RecordedRequest&) {
    Reply r = Reply::Ok("patience");
    // Long enough to fail at once if a limit of zero, or one already in the past, were taken as a
    // real deadline.
    r.delaySeconds = 1.2;
    return r;
  };
  for (Duration limit : {Duration::zero(), Duration(-1s)}) {
    auto content = fetch("remote:" + base() + "/app.zip", limit);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, "patience");
  }
}

TEST_F(FetchTest, VerboseOutputShowsKeyLengthsNeverKeys) {
  handler_ = [](const RecordedRequest&) {
    Reply r = Reply::Status(403, "no");
    // The server sends the key back, so printing response headers unmasked would reveal it even if
    // the request headers were masked.
    r.headers.push_back({"Set-Cookie", "session=" + kKey});
    return r;
  };
  env_.set("JFROG_API_KEY", kKey).set("CLOUDSMITH_API_KEY", kKey);
  ::testing::internal::CaptureStdout();
  auto jfrog =
      FetchArtifact(Ctx::Background(), "jfrog:" + base() + "/artifactory/libs/app.zip", Diagnostics(true), 10s);
  auto cloudsmith = FetchArtifact(Ctx::Background(), "cloudsmith:acme/libs/app.zip", Diagnostics(true), 10s);
  // Capturing ends before the first check, so that failure messages reach the real output.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(jfrog);
  EXPECT_FALSE(cloudsmith);
  // Proves that the key was in use; otherwise its absence from the output would mean nothing.
  EXPECT_EQ(lastRequest().header("X-Api-Key"), kKey);
  // Searched for in two pieces, the first 8 characters and the rest, so that output showing just
  // one of them is caught too.
  EXPECT_EQ(out.find(kKey.substr(0, 8)), std::string::npos) << out;
  EXPECT_EQ(out.find(kKey.substr(8)), std::string::npos) << out;
  // The length may be shown: 25 for this key.
  const std::string len = std::to_string(kKey.size());
  // Each line is looked for on its own, so their order is not checked. Header names stay visible
  // and only the values are replaced, which keeps the output useful for finding out which header
  // was sent.
  for (const std::string& line : std::vector<std::string>{
           "Analyzing remote artifact from jfrog, reference: jfrog:" + base() + "/artifactory/libs/app.zip\n",
        "Service URL: " + base() + "\n", "Artifact path: /artifactory/libs/app.zip\n",
        "Using API key for JFrog authentication (length: " + len + ")\n",
        "Using API key for JFrog authentication with Bearer token\n", "JFrog request headers:\n",
        std::string("  Authorization: [REDACTED]\n"), "HTTP response status: 403 Forbidden\n",
        std::string("Response headers:\n"), "Using API key for Cloudsmith authentication (length: " + len + ")\n",
        "Cloudsmith request headers:\n", std::string("  X-Api-Key: [REDACTED]\n"),
        "Downloading Cloudsmith artifact from: " + base() + "/public/acme/libs/app.zip\n",
        std::string("Download failed with error: access denied to Cloudsmith repository: Verify API key permissions\n")})
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
}
