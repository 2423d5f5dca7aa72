// Remote references through the built binary: download failures reach the
// user with their advice, no temporary file survives, and no key is printed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/strings.h"
#include "support/fake_orvcli.h"
#include "support/http_server.h"
#include "support/testenv.h"

using namespace tessary;
using namespace tessary::testing;

namespace {

// The smallest valid ZIP archive: an end-of-central-directory record alone.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// Picks the reply from a directory name in the request path, so a test selects a failure through
// the reference it passes. A path with none of the three markers gets the empty archive, which is
// the success case.
Reply answer(const RecordedRequest& r) {
  if (strings::Contains(r.path, "/missing/")) return Reply::Status(404);
  if (strings::Contains(r.path, "/private/")) return Reply::Status(401);
  if (strings::Contains(r.path, "/slow/")) {
    Reply slow = Reply::Ok(kEmptyZip);
    // Far longer than the one-second --remote-timeout of the case that asks for it, so the client
    // gives up before the reply arrives.
    slow.delaySeconds = 30;
    return slow;
  }
  return Reply::Ok(kEmptyZip);
}

bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

}  // namespace

TEST(RemoteRun, DownloadFailuresGiveAdviceAndLeaveNothing) {
  TestDir dir;
  WriteFakeOrvcli(dir);
  LoopbackServer server(answer);
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusingPort());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"remote:" + server.url() + "/missing/app.zip"},
            "failed to fetch remote artifact: failed to download artifact: artifact not found (404): Check the URL and "
            "artifact path"},
           {{"remote:" + server.url() + "/private/app.zip"},
            "failed to fetch remote artifact: authentication failed (401 Unauthorized): Check API credentials"},
           {{"remote:" + refused + "/app.zip"},
            "failed to fetch remote artifact: connection refused to " + refused +
                ": Service may be down or URL incorrect"},
           {{"--remote-timeout", "1s", "remote:" + server.url() + "/slow/app.zip"},
            "failed to fetch remote artifact: connection timed out downloading from " + server.url() +
                ": Use --remote-timeout to increase"},
           // No scheme means HTTPS, which a plain HTTP server does not speak.
           {{"remote:" + server.url().substr(std::string("http://").size()) + "/app.zip"},
            "wrong version number: the server does not speak TLS; for plain HTTP write http://"},
           // The same for a listing, with a prefix or without.
           {{"inventory", "-e", "java", server.url().substr(std::string("http://").size()) + "/repo"},
            "wrong version number: the server does not speak TLS; for plain HTTP write http://"},
           {{"inventory", "-e", "python", "remote:" + server.url().substr(std::string("http://").size()) + "/repo"},
            "wrong version number: the server does not speak TLS; for plain HTTP write http://"},
           // The limit that ended it is the one to raise.
           {{"--analysis-timeout", "1s", "remote:" + server.url() + "/slow/app.zip"},
            "failed to fetch remote artifact: connection timed out downloading from " + server.url() +
                ": Use --analysis-timeout to increase"},
       }) {
    SCOPED_TRACE(c.args.back());
    auto r = RunTessary(dir, c.args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.error + "\n")) << r.err;
    EXPECT_TRUE(dir.leftovers().empty());
  }
}

TEST(RemoteRun, DownloadedFileIsRemovedAfterTheAnalysis) {
  TestDir dir;
  WriteFakeOrvcli(dir);
  LoopbackServer server(answer);
  auto r = RunTessary(dir, {"remote:" + server.url() + "/releases/app.zip"});
  // Exactly one request: a probe or a retry would fail here. It is an ASSERT because the next line
  // indexes the first element.
  ASSERT_EQ(server.requests().size(), 1u) << r.out << r.err;
  EXPECT_EQ(server.requests()[0].target, "/releases/app.zip");
  EXPECT_FALSE(has(r.err, "failed to fetch remote artifact")) << r.err;
  // The download is analysed like a local ZIP and reported under its reference.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The archive has no entries, so there is nothing to verify and the coverage is zero, yet the
  // run still succeeds.
  EXPECT_TRUE(has(r.out, "Artifact: remote:" + server.url() + "/releases/app.zip\nVerification Coverage: 0.00%\n")) << r.out;
  EXPECT_TRUE(dir.leftovers().empty());
}

TEST(RemoteRun, NoOutputContainsAKey) {
  TestDir dir;
  WriteFakeOrvcli(dir);
  // Ends in four Cyrillic letters: the length is counted in characters.
  const std::string key = "K3y-DISTINCTIVE-a81f-0c77-ключ";
  const std::string token = "T0ken-DISTINCTIVE-55e2";
  // Declared before it is filled because the handler needs the server's own address for its
  // redirect. The handler captures the pointer by reference and reads it only once a request
  // arrives.
  std::unique_ptr<LoopbackServer> server;
  server = std::make_unique<LoopbackServer>([&](const RecordedRequest& r) {
    // The target is the same server under the name localhost, which makes it a different origin
    // for the client. Its path has no /moved/, so the second request gets the archive instead of
    // another redirect.
    if (strings::Contains(r.path, "/moved/")) return Reply::Redirect(302, server->url("localhost") + "/public/acme/libs/app.zip");
    if (strings::Contains(r.path, "/denied/")) return Reply::Status(403);
    return Reply::Ok(kEmptyZip);
  });
  RunOptions opts;
  opts.env = {{"JFROG_API_KEY", key}, {"CLOUDSMITH_API_KEY", key}, {"TESSARY_CLOUDSMITH_DOWNLOAD_URL", server->url()}};
  auto r = RunTessary(dir,
                      {"-v", "--token", token, "jfrog:" + server->url() + "/artifactory/libs/app.zip",
                       "jfrog:" + server->url() + "/artifactory/denied/app.zip", "cloudsmith:acme/libs/moved/app.zip"},
                      opts);

  auto requests = server->requests();
  // Three references make four requests: the plain JFrog download, the denied one, the Cloudsmith
  // one and its redirect target. The indexes below rely on that order.
  ASSERT_EQ(requests.size(), 4u) << r.out << r.err;
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + key);
  EXPECT_EQ(requests[2].header("X-Api-Key"), key);
  EXPECT_FALSE(requests[3].header("X-Api-Key")) << "the key stays with its origin";
  // 26 ASCII characters and 4 Cyrillic ones make 30; counting UTF-8 bytes would give 34.
  EXPECT_TRUE(has(r.out, "Using API key for JFrog authentication (length: 30)\n")) << r.out;
  for (const std::string& secret : {key, token}) {
    // Each secret is searched for in two pieces, so a partly masked one is found too: printing
    // just "K3y-DISTIN" already fails. The cut falls among ASCII characters, so it splits no
    // Cyrillic letter.
    for (const std::string& part : {secret.substr(0, 10), secret.substr(10)}) {
      EXPECT_FALSE(has(r.out, part)) << r.out;
      EXPECT_FALSE(has(r.err, part)) << r.err;
    }
  }
  EXPECT_TRUE(dir.leftovers().empty());
}

// A password in a reference's URL is neither sent (the request carries no
// credentials) nor shown: every format, verbose lines, error blocks and the
// inventory file give it as "user:xxxxx@".
TEST(RemoteRun, APasswordInAReferenceIsNeitherShownNorSent) {
  TestDir dir;
  WriteFakeOrvcli(dir);
  LoopbackServer server(answer);
  const std::string secret = "pw-DISTINCTIVE-9d1";
  const std::string hostPort = server.url().substr(std::string("http://").size());
  const std::string good = "remote:http://user:" + secret + "@" + hostPort + "/releases/app.zip";
  // No scheme means HTTPS, which this plain server does not speak: a failure.
  const std::string failing = "jfrog:user:" + secret + "@" + hostPort + "/artifactory/libs/app.zip";
  const std::string shown = "remote:http://user:xxxxx@" + hostPort + "/releases/app.zip";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {good},
           {"-v", "-d", "-o", "json", good},
           {"-o", "yaml", good, failing},
           {"-o", "csv", good},
           {"-v", failing},
           {"inventory", "-v", "-e", "python", "-o", dir.path() + "/inv.json", good},
       }) {
    SCOPED_TRACE(strings::Join(args, " "));
    auto r = RunTessary(dir, args);
    EXPECT_FALSE(has(r.out + r.err, secret)) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "user:xxxxx@")) << r.out << r.err;
  }
  EXPECT_TRUE(has(ReadFile(dir.path() + "/inv.json"), "\"source\": \"" + shown + "\"")) << ReadFile(dir.path() + "/inv.json");
  ASSERT_FALSE(server.requests().empty());
  for (const auto& req : server.requests()) EXPECT_FALSE(req.header("Authorization")) << req.target;
  EXPECT_TRUE(dir.leftovers().empty());
}

// A pre-signed link's query (S3's X-Amz-Signature and X-Amz-Credential,
// Azure's sig, a token) and a fragment's token are secrets like a password:
// every format, verbose lines, error blocks and the inventory file mask their
// values and keep the rest of the reference as it was.
TEST(RemoteRun, SecretsInAReferencesQueryAreNeverShown) {
  TestDir dir;
  WriteFakeOrvcli(dir);
  LoopbackServer server(answer);
  const std::string hostPort = server.url().substr(std::string("http://").size());
  const std::vector<std::string> secrets = {"AKIA-DISTINCTIVE-1", "sig-DISTINCTIVE-2", "az-DISTINCTIVE-3",
                                            "tok-DISTINCTIVE-4", "frag-DISTINCTIVE-5"};
  const std::string query = "?X-Amz-Credential=" + secrets[0] + "&X-Amz-Signature=" + secrets[1] + "&sig=" +
                            secrets[2] + "&X-Amz-Expires=300&token=" + secrets[3] + "#access_token=" + secrets[4];
  const std::string masked =
      "?X-Amz-Credential=xxxxx&X-Amz-Signature=xxxxx&sig=xxxxx&X-Amz-Expires=300&token=xxxxx#access_token=xxxxx";
  const std::string good = "remote:" + server.url() + "/releases/app.zip" + query;
  const std::string missing = "remote:" + server.url() + "/missing/app.zip" + query;
  // No scheme means HTTPS, which this plain server does not speak: a failure.
  const std::string failing = "jfrog:" + hostPort + "/artifactory/libs/app.zip" + query;
  // A redirect to a pre-signed link, as object stores answer; Cloudsmith's
  // paths are sent with their query.
  LoopbackServer presigning([&](const RecordedRequest& r) {
    if (strings::Contains(r.path, "/presign/")) return Reply::Redirect(302, server.url() + "/missing/app.zip" + query);
    return answer(r);
  });
  RunOptions opts;
  opts.env["TESSARY_CLOUDSMITH_DOWNLOAD_URL"] = server.url();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {good},
           {"-v", "-d", "-o", "json", good},
           {"-v", "cloudsmith:org/repo/app.zip" + query},
           {"-v", "remote:" + presigning.url() + "/presign/app.zip"},
           {"-o", "yaml", good, missing},
           {"-o", "csv", good, failing},
           {"-v", failing},
           {"jfrog:https://bad host/artifactory/libs/app.zip" + query},  // quoted by the URL parser's error
           {"jfrog:https://bad host/artifactory/libs/app.zip" + query},  // quoted by the URL parser's error
           {"inventory", "-v", "-e", "python", "-o", dir.path() + "/inv.json", "remote:" + server.url() + query},
       }) {
    SCOPED_TRACE(strings::Join(args, " "));
    auto r = RunTessary(dir, args, opts);
    for (const auto& secret : secrets) EXPECT_FALSE(has(r.out + r.err, secret)) << r.out << r.err;
    // A reference holding secrets is still shown, masked.
    if (has(strings::Join(args, " "), secrets[0])) {
      EXPECT_TRUE(has(r.out + r.err, "xxxxx")) << r.out << r.err;
    }
  }
  // The file escapes "&" as JSON may.
  std::string maskedInFile = masked;
  for (auto at = maskedInFile.find('&'); at != std::string::npos; at = maskedInFile.find('&', at))
    maskedInFile.replace(at, 1, "\\u0026");
  EXPECT_TRUE(has(ReadFile(dir.path() + "/inv.json"), "\"source\": \"remote:" + server.url() + maskedInFile + "\""))
      << ReadFile(dir.path() + "/inv.json");
  EXPECT_TRUE(dir.leftovers().empty());
}

// Downloads are saved without an extension: the kind comes from the reference's
// path (never its query or fragment) and gzip from the content, for every service.
TEST(RemoteRun, EveryPromisedKindIsAnalysedFromEveryService) {
  TestDir dir;
  WriteFakeOrvcli(dir);
  dir.write("content/readme.txt", "hello\n");
  const std::string tgz = dir.path() + "/app.tgz";
  ASSERT_EQ(std::system(("tar -czf " + tgz + " -C " + dir.path() + "/content readme.txt").c_str()), 0);
  const std::string tgzBytes = ReadFile(tgz);
  LoopbackServer server([&](const RecordedRequest& r) {
    return Reply::Ok(strings::Contains(r.path, ".zip") ? kEmptyZip : tgzBytes);
  });
  RunOptions opts;
  opts.env["TESSARY_CLOUDSMITH_DOWNLOAD_URL"] = server.url();
  // A signature or token in the query is shown masked.
  for (const auto& [name, shownName] : std::vector<std::pair<std::string, std::string>>{
           {"app.zip", "app.zip"},
           {"app.tar.gz", "app.tar.gz"},
           {"app.tgz", "app.tgz"},
           {"app.tgz?X-Amz-Signature=ab%2Fc&x=1", "app.tgz?X-Amz-Signature=xxxxx&x=1"},
           {"app.zip#part", "app.zip#part"},
           {"app.tar.gz?token=1#frag", "app.tar.gz?token=xxxxx#frag"}}) {
    for (const std::string& prefix : {"remote:" + server.url() + "/releases/",
                                      "jfrog:" + server.url() + "/artifactory/generic/", std::string("cloudsmith:org/repo/")}) {
      const std::string ref = prefix + name;
      SCOPED_TRACE(ref);
      auto r = RunTessary(dir, {ref}, opts);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "Artifact: " + prefix + shownName + "\n")) << r.out << r.err;
      EXPECT_TRUE(dir.leftovers().empty());
    }
  }
  // The query is still sent with the request.
  bool sawQuery = false;
  for (const auto& req : server.requests()) sawQuery = sawQuery || has(req.target, "?X-Amz-Signature=ab%2Fc&x=1");
  EXPECT_TRUE(sawQuery);
}
