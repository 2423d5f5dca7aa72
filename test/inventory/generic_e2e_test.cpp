// `tessary inventory` against plain HTTP directories: maven-metadata.xml,
// Apache- and nginx-style listings, Python package folders; no credentials.
#include "fixture.h"

using namespace tessary::testing;

namespace {

// These tests feed canned directory pages and metadata to the command and compare the inventory it
// writes. A java run first asks for maven-metadata.xml below the reference and stops there if that
// gives full coordinates; otherwise it reads the directory page itself. A python run reads only
// the page. byPath serves the replies and expectPlainRequests inspects the record afterwards, so a
// test needs its server until both the run and the checks are done.
const std::string kApacheListing = R"(<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 3.2 Final//EN">
<html><head><title>Index of /maven2/com/acme/app/1.0</title></head><body>
<h1>Index of /maven2/com/acme/app/1.0</h1>
<table><tr><th><a href="?C=N;O=D">Name</a></th></tr>
<tr><td><a href="/maven2/com/acme/app/">Parent Directory</a></td></tr>
<tr><td><a href="app-1.0.jar">app-1.0.jar</a></td><td align="right">2024-01-01 00:00  12K</td></tr>
<tr><td><a href="app-1.0.jar.sha1">app-1.0.jar.sha1</a></td></tr>
<tr><td><a href="commons-lang3-3.12.0-sources.jar">commons-lang3-3.12.0-sources.jar</a></td></tr>
<tr><td><a href="maven-metadata-app.jar">maven-metadata-app.jar</a></td></tr>
<tr><td><a href="standalone.jar">standalone.jar</a></td></tr>
</table></body></html>
)";

// The links cover the filename cases: one package as both sdist and wheel, a link into a
// subfolder, a fragment after the suffix, mixed case with a dot in the name, pre-release versions,
// and a wheel with no version. One link text is cut short, so only the href carries the full
// filename.
const std::string kNginxPythonListing = R"(<html>
<head><title>Index of /simple/pkgs/</title></head>
<body>
<h1>Index of /simple/pkgs/</h1><hr><pre><a href="../">../</a>
<a href="pkg-1.0.tar.gz">pkg-1.0.tar.gz</a>                                     01-Jan-2024 00:00    1234
<a href="pkg-1.0-py3-none-any.whl">pkg-1.0-py3-none-any.whl</a>                   01-Jan-2024 00:00    2345
<a href="packages/other-2.0.tar.gz">packages/other-2.0.tar.gz</a>               01-Jan-2024 00:00    3456
<a href="My_Tool-3.1rc1-py3-none-any.whl#sha256=abc">My_Tool-3.1rc1-py3-none-any.whl</a>
<a href="Zope.Interface-6.0b2-cp311-cp311-linux_x86_64.whl">Zope.Interface-6.0b2-...</a>
<a href="broken.whl">broken.whl</a>
</pre><hr></body>
</html>
)";

// A server that answers by path; anything else is a 404.
Handler byPath(std::map<std::string, Reply> replies) {
  // The handler copies the map, because the parameter is gone by the time requests arrive. Lookup
  // is by exact target: "/simple/pkgs/" and "/simple/pkgs" are different keys.
  return [replies](const RecordedRequest& r) {
    auto it = replies.find(r.target);
    return it == replies.end() ? Reply::Status(404, "<h1>Not Found</h1>") : it->second;
  };
}

// Every request of a generic generation: a GET with the user agent and no credentials.
void expectPlainRequests(const LoopbackServer& server) {
  // With an empty record this loop checks nothing, so callers also assert the number of requests.
  for (const auto& req : server.requests()) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("User-Agent"), "tessary-inventory/1.0");
    for (const char* h : {"Authorization", "X-Api-Key", "Cookie", "Accept"}) EXPECT_FALSE(req.header(h)) << h;
  }
}

}  // namespace

TEST(InventoryGeneric, MavenMetadataGivesOneRecord) {
  struct Case {
    std::string metadata, version;
  } cases[] = {
      {"<metadata><groupId>com.acme</groupId><artifactId>app</artifactId><versioning><versions>"
       "<version>1.2</version><version>1.3</version></versions></versioning></metadata>",
       "1.2"},
      {"<?xml version=\"1.0\"?><metadata modelVersion=\"1.1.0\"><groupId>com.acme</groupId><artifactId>app</artifactId>"
       "<versioning><latest>2.0</latest><release>1.9</release></versioning></metadata>",
       "1.9"},
      {"<project><groupId>com.acme</groupId><artifactId>app</artifactId><version>3.0</version>"
       "<versioning><release>1.9</release></versioning></project>",
       "3.0"},
  };
  // The cases fix which version wins. A version directly under the root beats the release (3.0
  // over 1.9), the release beats the latest (1.9 over 2.0), and with none of these the first
  // listed version is taken, 1.2 and not 1.3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TestDir dir;
    // Only the metadata is served. A run that went on to the directory page would meet a 404 and
    // add a second request.
    LoopbackServer server(byPath({{"/maven2/com/acme/app/maven-metadata.xml", Reply::Ok(c.metadata)}}));
    auto r = RunTessary(dir, {"inventory", "-e", "java", "-o", dir.path() + "/inv.json",
                              "remote:" + server.url() + "/maven2/com/acme/app"},
                        Options({{"ARTIFACT_API_KEY", "never-sent-anywhere"}}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(server.requests().size(), 1u) << "metadata was enough";
    expectPlainRequests(server);
    EXPECT_EQ(ReadFile(dir.path() + "/inv.json"),
              "{\n  \"artifacts\": [\n    {\n      \"artifactId\": \"app\",\n      \"extension\": \"jar\",\n"
              "      \"groupId\": \"com.acme\",\n      \"version\": \"" + c.version + "\"\n    }\n  ],\n"
              "  \"ecosystem\": \"java\",\n  \"source\": \"remote:" + server.url() + "/maven2/com/acme/app\"\n}");
  }
}

TEST(InventoryGeneric, UnusableMetadataFallsBackToTheListing) {
  const std::string dirPath = "/maven2/com/acme/app/1.0";
  // Each variant withholds usable coordinates in another way: no artifactId, XML cut off inside an
  // element, a document type with entities, a server error, and no file. All must end in the same
  // inventory, so broken metadata is never fatal.
  const std::map<std::string, Reply> metadataVariants[] = {
      {{dirPath + "/maven-metadata.xml", Reply::Ok("<metadata><groupId>com.acme</groupId></metadata>")}},
      {{dirPath + "/maven-metadata.xml", Reply::Ok("<metadata><groupId>com.acme</groupId><artifactId>")}},
      {{dirPath + "/maven-metadata.xml",
        Reply::Ok("<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
                  "<metadata><groupId>&b;</groupId></metadata>")}},
      {{dirPath + "/maven-metadata.xml", Reply::Status(500, "oops")}},
      {},  // no metadata at all: 404
  };
  for (const auto& variant : metadataVariants) {
    TestDir dir;
    // The table is const, so the listing is added to a copy. The page mixes ordinary jars with
    // sort and parent links, a checksum file, a sources jar and a jar without a version.
    auto replies = variant;
    replies[dirPath] = Reply::Ok(kApacheListing);
    LoopbackServer server(byPath(replies));
    auto r = RunTessary(dir, {"inventory", "-e", "java", "-o", dir.path() + "/inv.json", "remote:" + server.url() + dirPath});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The order matters: the page is requested only after the metadata has proved unusable.
    EXPECT_EQ(reqs[0].target, dirPath + "/maven-metadata.xml");
    EXPECT_EQ(reqs[1].target, dirPath);
    expectPlainRequests(server);
    // The server's port differs between runs, so its URL is put into the golden text before
    // comparing.
    EXPECT_EQ(ReadFile(dir.path() + "/inv.json"), Golden("generic-java.json", server.url()));
  }
}

TEST(InventoryGeneric, PythonListingMatchesGoldenFile) {
  TestDir dir;
  LoopbackServer server(byPath({{"/simple/pkgs/", Reply::Ok(kNginxPythonListing)}}));
  // Without a prefix the reference is a plain HTTP directory, and the file names it as given.
  const std::string ref = server.url() + "/simple/pkgs/";
  auto r = RunTessary(dir, {"inventory", "-v", "-e", "python", "-o", dir.path() + "/inv.json", ref},
                      Options({{"CLOUDSMITH_API_KEY", "never-sent-anywhere"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  expectPlainRequests(server);
  EXPECT_EQ(ReadFile(dir.path() + "/inv.json"), Golden("generic-python.json", server.url()));
  // Links that cannot be parsed cost a warning, not the run. The subfolder link is reported with
  // its folder, which shows that the href is parsed as it stands.
  for (std::string target : {"packages/other-2.0.tar.gz", "broken.whl"})
    EXPECT_TRUE(Has(r.out, "Warning: Could not parse Python package info for " + target +
                               ": could not parse Python package info from filename: " + target + "\n"))
        << r.out;
  // A filename that failed to parse would appear in a warning, as broken.whl does. Silence
  // therefore means the link was passed over before parsing.
  EXPECT_FALSE(Has(r.out, "My_Tool")) << "a link with a fragment is no wheel link";
}

TEST(InventoryGeneric, FailedListingsWriteNothing) {
  struct Case {
    std::string ecosystem;
    Reply listing;
    std::string error;
  } cases[] = {
      {"java", Reply::Status(403, "forbidden"),
       "failed to extract artifacts: directory listing request failed with status 403"},
      {"python", Reply::Status(500, "oops"), "directory listing request failed with status 500"},
  };
  // The java case first gets a 404 for its metadata, which is tolerated, and then fails on the
  // page. Its error has an extra prefix that the python error lacks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ecosystem);
    TestDir dir;
    LoopbackServer server(byPath({{"/repo", c.listing}}));
    auto r = RunTessary(dir, {"inventory", "-e", c.ecosystem, "-o", dir.path() + "/inv.json", "remote:" + server.url() + "/repo"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "Error: failed to generate inventory: " + c.error + "\n")) << r.err;
    EXPECT_EQ(ReadFile(dir.path() + "/inv.json"), "");
  }
  TestDir dir;
  // Here no HTTP answer exists at all. Only the start of the message is compared, since the rest
  // depends on the system.
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusingPort());
  auto r = RunTessary(dir, {"inventory", "-e", "python", "-o", dir.path() + "/inv.json", "remote:" + refused + "/repo"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "Error: failed to generate inventory: failed to send request: ")) << r.err;
}

TEST(InventoryGeneric, OversizedAnswerIsRefused) {
  TestDir dir;
  // The filler is exactly 64 MiB (64 * 1,048,576 = 67,108,864 bytes), so the link behind it takes
  // the body over the limit. A reader that merely cut the body off there would miss the link and
  // report success with an empty inventory; the test demands an error instead.
  std::string huge(64u << 20, 'x');
  huge += "<a href=\"pkg-1.0.tar.gz\">";
  LoopbackServer server(byPath({{"/big", Reply::Ok(huge)}}));
  auto r = RunTessary(dir, {"inventory", "-e", "python", "-o", dir.path() + "/inv.json", "remote:" + server.url() + "/big"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "Error: failed to generate inventory: failed to read response body: response body larger "
                         "than 64 MiB\n")) << r.err;
  EXPECT_EQ(ReadFile(dir.path() + "/inv.json"), "");
}
