// `tessary inventory` against a loopback Artifactory: the AQL request byte for
// byte, the key only where it belongs, the written file against golden files.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "platform/gcc_string_warnings.h"

using namespace tessary::testing;

namespace {

// The key has 24 characters, so its first eight and last eight, which are searched for separately
// in the output, do not overlap.
const std::string kKey = "jf-secret-key-0123456789";

// The body expected for /artifactory/libs-release/com/acme: "artifactory" is dropped, the next
// element is the repository, and the rest becomes a path pattern with a star on both sides. The
// leading star is what lets a folder in front of the group match.
const std::string kJavaQuery =
    R"(items.find({"repo":"libs-release", "path":{"$match":"*com/acme*"}, "name":{"$match":"*.jar"}}))"
    R"(.include("repo", "path", "name", "type").limit(100000))";

// An Artifactory whose AQL endpoint answers `body` with `status`.
Handler aql(int status, std::string body) {
  // The status and body are captured by value, because the handler is called long after this
  // function has returned. A wrong method or path gets a 404, which makes the run fail instead of
  // passing with a canned answer.
  return [status, body](const RecordedRequest& r) {
    if (r.method != "POST" || r.target != "/artifactory/api/search/aql") return Reply::Status(404, "no such endpoint");
    return Reply{status, body, {{"Content-Type", "application/json"}}, 0, 0};
  };
}

}  // namespace

TEST(InventoryJFrog, JavaInventoryMatchesGoldenFile) {
  TestDir dir;
  // Seven hits go in and five artifacts come out, as the two short paths are dropped.
  // "com/acme/short.jar" is too short because a group, an artifact and a version must all stand
  // before the file name.
  LoopbackServer server(aql(200, AQLAnswer({
      AQLHit("libs-release", "com/acme/app/1.0", "app-1.0.jar"),
      AQLHit("libs-release", "com/acme/app/1.0", "app-1.0-sources.jar"),
      // A repository folder in front of the group is not part of it.
      AQLHit("libs-release", "maven-local/com/acme/tool/2.1", "tool-2.1.jar"),
      // A timestamped snapshot is listed under its base version.
      AQLHit("libs-release", "com/acme/lib/1.0-SNAPSHOT", "lib-1.0-20240102.030405-3.jar"),
      // Too short to carry coordinates: skipped with a warning.
      AQLHit("libs-release", ".", "stray.jar"),
      AQLHit("libs-release", "com/acme", "short.jar"),
      // Characters that must be escaped in the file.
      AQLHit("libs-release", "com/acme&co/<odd>/1.0", "odd.jar"),
  })));
  const std::string ref = "jfrog:" + server.url() + "/artifactory/libs-release/com/acme";
  // The output path is relative, so it is resolved against the working directory given in the
  // options. Neither "out" nor "out/nested" exists yet; the command has to create both, and their
  // modes are checked below.
  auto r = RunTessary(dir, {"inventory", "-v", "--ecosystem", "java", "-o", "out/nested/inv.json", ref},
                      Options({{"JFROG_API_KEY", kKey}}, dir.path()));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  auto reqs = server.requests();
  // One query fetches the whole listing, so a second request would be a fault even if the file
  // came out right.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, kJavaQuery);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(reqs[0].header("User-Agent"), "tessary-inventory/1.0");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");

  const std::string out = dir.path() + "/out/nested/inv.json";
  EXPECT_EQ(ReadFile(out), Golden("jfrog-java.json", server.url()));
  EXPECT_EQ(ModeOf(out), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/out"), 0750u);
  EXPECT_EQ(ModeOf(dir.path() + "/out/nested"), 0750u);

  // This count is of raw hits, before their paths are parsed. Five samples are printed, which
  // leaves 7 - 5 = 2 for the "more" line.
  EXPECT_TRUE(Has(r.out, "Found 7 artifacts matching the query\nSample artifacts found:\n"
                         "  libs-release/com/acme/app/1.0/app-1.0.jar\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  ...and 2 more\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Warning: Could not parse Maven coordinates for ./stray.jar: path is too short to contain "
                         "Maven coordinates: ./stray.jar\n")) << r.out;
  // The later count is of parsed artifacts: 7 hits less stray.jar and short.jar.
  EXPECT_TRUE(Has(r.out, "Found 5 artifacts\n")) << r.out;
  const std::string last = "Inventory written to out/nested/inv.json\n";
  // The closing message must be the very end of the output. The size test comes first so that the
  // subtraction cannot wrap.
  EXPECT_TRUE(r.out.size() > last.size() && r.out.substr(r.out.size() - last.size()) == last) << r.out;
  // Looks for the two ends of the key as well as the whole, since a shortened form in a message
  // would give part of it away.
  for (const std::string& piece : {kKey, kKey.substr(0, 8), kKey.substr(kKey.size() - 8)}) {
    EXPECT_FALSE(Has(r.out + r.err, piece)) << "the key leaked";
  }
  EXPECT_TRUE(dir.leftovers().empty());
}

TEST(InventoryJFrog, PythonInventoryMatchesGoldenFile) {
  TestDir dir;
  // The last hit has "latest" where a version belongs, so it is skipped with a warning and the run
  // still succeeds.
  LoopbackServer server(aql(200, AQLAnswer({
      AQLHit("pypi-local", "requests/2.31.0", "requests-2.31.0-py3-none-any.whl"),
      AQLHit("pypi-local", "flask-login", "Flask_Login-0.6.3.tar.gz"),
      AQLHit("pypi-local", "pkg", "pkg-1.0.post1.tar.gz"),
      AQLHit("pypi-local", "tool", "tool-latest.tar.gz"),
  })));
  // The folder inside the repository does not narrow a Python query.
  const std::string ref = "jfrog:" + server.url() + "/artifactory/pypi-local/requests";
  // No key is put in the environment here, so the command warns and sends the query without an
  // Authorization header.
  auto r = RunTessary(dir, {"inventory", "--verbose", "-e", "python", "-o", dir.path() + "/py.json", ref});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Wheels and source archives need two name patterns, hence the "$or" where the Java query has a
  // single pattern.
  EXPECT_EQ(reqs[0].body,
            R"(items.find({"repo":"pypi-local", "$or":[{"name":{"$match":"*.whl"}},{"name":{"$match":"*.tar.gz"}}]}))"
            R"(.include("repo", "path", "name", "type").limit(100000))");
  EXPECT_FALSE(reqs[0].header("Authorization")) << "no key, no header";
  EXPECT_TRUE(Has(r.out, "WARNING: No API key found. JFrog API requires authentication.\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Warning: Could not parse Python package info for tool/tool-latest.tar.gz: could not parse "
                         "Python package info from filename: tool-latest.tar.gz\n")) << r.out;
  EXPECT_EQ(ReadFile(dir.path() + "/py.json"), Golden("jfrog-python.json", server.url()));
}

TEST(InventoryJFrog, QueriesFollowTheReferencePath) {
  TestDir dir;
  LoopbackServer server(aql(200, AQLAnswer({})));
  const std::string include = R"(.include("repo", "path", "name", "type").limit(100000))";
  // A leading "artifactory" is dropped only when something follows it: "/artifactory/maven-libs"
  // gives the repository maven-libs, but "/artifactory" alone is itself the repository. In
  // "/libs/org/x" the first element is the repository at once, and "org/x" becomes the path
  // pattern. For Python the rest of the path is ignored.
  struct Case {
    std::string path, ecosystem, query;
  } cases[] = {
      {"/artifactory/maven-libs", "java", R"(items.find({"repo":"maven-libs", "name":{"$match":"*.jar"}}))" + include},
      // One element names the repository, even "artifactory" alone.
      {"/maven-libs", "java", R"(items.find({"repo":"maven-libs", "name":{"$match":"*.jar"}}))" + include},
      {"/artifactory", "java", R"(items.find({"repo":"artifactory", "name":{"$match":"*.jar"}}))" + include},
      {"/libs/org/x", "java",
       R"(items.find({"repo":"libs", "path":{"$match":"*org/x*"}, "name":{"$match":"*.jar"}}))" + include},
      // A path that names no repository searches them all.
      {"//", "java", R"(items.find({"name":{"$match":"*.jar"}}))" + include},
      {"//", "python", R"(items.find({"$or":[{"name":{"$match":"*.whl"}},{"name":{"$match":"*.tar.gz"}}]}))" + include},
      {"/pypi/sub/dir", "python",
       R"(items.find({"repo":"pypi", "$or":[{"name":{"$match":"*.whl"}},{"name":{"$match":"*.tar.gz"}}]}))" + include},
      // A quote in the path stays inside its JSON string.
      {"/artifactory/libs/a\"}),x", "java",
       R"(items.find({"repo":"libs", "path":{"$match":"*a\"}),x*"}, "name":{"$match":"*.jar"}}))" + include},
  };
  // One server serves all cases and keeps every request, so the expected total grows by one per
  // run and the last entry belongs to the current case.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = RunTessary(dir, {"inventory", "-e", c.ecosystem, "-o", dir.path() + "/inv.json",
                              "jfrog:" + server.url() + c.path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), ++seen);
    EXPECT_EQ(reqs.back().body, c.query);
    // Nothing found still writes the file, with an empty array.
    std::string source = "jfrog:" + server.url() + c.path;
    // The source is a JSON string in the file, so a quote in it is written with a backslash. Only
    // the first quote is handled, which is enough because one case has a single quote and the
    // others have none: a"}),x becomes a\"}),x.
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    if (auto quote = source.find('"'); quote != std::string::npos) source.insert(quote, "\\");
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    EXPECT_EQ(ReadFile(dir.path() + "/inv.json"), "{\n  \"artifacts\": [],\n  \"ecosystem\": \"" + c.ecosystem +
                                                      "\",\n  \"source\": \"" + source + "\"\n}");
  }
}

TEST(InventoryJFrog, FailuresWriteNothingAndKeepTheOldFile) {
  TestDir dir;
  const std::string out = dir.write("inv.json", "previous inventory");
  // The first two cases fail on the HTTP status and repeat the response body in the message. The
  // last two answer 200 but cannot be used: one has a number where the repository name belongs,
  // the other breaks off inside the array.
  struct Case {
    Handler handler;
    std::string error;
  } cases[] = {
      {aql(401, R"({"errors":[{"status":401,"message":"Bad credentials"}]})"),
       "failed to execute AQL query: JFrog AQL API request failed with status 401: "
       R"({"errors":[{"status":401,"message":"Bad credentials"}]})"},
      {aql(500, "internal trouble"),
       "failed to execute AQL query: JFrog AQL API request failed with status 500: internal trouble"},
      {aql(200, R"({"results": [{"repo": 7}]})"),
       "failed to execute AQL query: failed to parse API response: cannot decode JSON number into the text \"repo\" "
       "of result 0"},
      {aql(200, R"({"results": [)"), "failed to execute AQL query: failed to parse API response: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case needs its own handler and so its own server, while the output file is shared and
    // must survive all four runs unchanged.
    LoopbackServer server(c.handler);
    auto r = RunTessary(dir, {"inventory", "-e", "java", "-o", out, "jfrog:" + server.url() + "/artifactory/libs"});
    EXPECT_EQ(r.exitCode, 1);
    // Only the start of the message is fixed, so the parser may add its own details after "parse
    // error".
    EXPECT_TRUE(Has(r.err, "Error: failed to generate inventory: " + c.error)) << r.err;
    EXPECT_FALSE(Has(r.out, "Inventory written")) << r.out;
    EXPECT_EQ(ReadFile(out), "previous inventory");
  }
  EXPECT_TRUE(StagedFiles(dir.path()).empty());
}

TEST(InventoryJFrog, KeyIsNotForwardedToAnotherOrigin) {
  TestDir dir;
  // The second server has its own port and is addressed as "localhost", so the redirect leads to a
  // different origin even though both run on this machine.
  LoopbackServer other(aql(200, AQLAnswer({AQLHit("libs", "com/acme/app/1.0", "app-1.0.jar")})));
  const std::string target = other.url("localhost") + "/artifactory/api/search/aql";
  LoopbackServer server([&](const RecordedRequest&) { return Reply::Redirect(307, target); });
  // The key comes from ARTIFACT_API_KEY here, where the golden file run used JFROG_API_KEY; both
  // are sent as a bearer token.
  auto r = RunTessary(dir, {"inventory", "-e", "java", "-o", dir.path() + "/inv.json",
                            "jfrog:" + server.url() + "/artifactory/libs"},
                      Options({{"ARTIFACT_API_KEY", kKey}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + kKey);
  ASSERT_EQ(other.requests().size(), 1u);
  // After a 301 or 302 many clients repeat a POST as a GET without its body, which would lose the
  // query; a 307 does not allow that.
  EXPECT_EQ(other.requests()[0].method, "POST") << "a 307 keeps the method and the query";
  EXPECT_FALSE(other.requests()[0].header("Authorization")) << "the key went to another origin";
  // The artifact exists only in the second server's answer, so finding it shows that the redirect
  // was followed and its result used.
  EXPECT_TRUE(Has(ReadFile(dir.path() + "/inv.json"), "\"artifactId\": \"app\""));
}

TEST(InventoryJFrog, HundredThousandHits) {
  TestDir dir;
  std::vector<std::string> hits;
  hits.reserve(100000);
  // The number of hits equals the limit in the query, so this is the largest answer the command
  // asks for. The index is part of each artifact name, which keeps all hits distinct while groups
  // and versions repeat.
  for (int i = 0; i < 100000; ++i)
    hits.push_back(AQLHit("libs", "org/example/group" + std::to_string(i % 97) + "/lib" + std::to_string(i) + "/1." +
                                      std::to_string(i % 10),
                          "lib" + std::to_string(i) + "-1." + std::to_string(i % 10) + ".jar"));
  LoopbackServer server(aql(200, AQLAnswer(hits)));
  auto r = RunTessary(dir, {"inventory", "-e", "java", "-o", dir.path() + "/inv.json",
                            "jfrog:" + server.url() + "/artifactory/libs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto doc = nlohmann::json::parse(ReadFile(dir.path() + "/inv.json"));
  ASSERT_EQ(doc["artifacts"].size(), 100000u);
  // The last hit must still be last, so the order of the answer is kept. Its group number is 99999
  // % 97 = 89, because 97 * 1030 = 99910; a list sorted by group would end with group96 instead.
  EXPECT_EQ(doc["artifacts"][99999]["artifactId"], "lib99999");
  EXPECT_EQ(doc["artifacts"][99999]["groupId"], "org.example.group89");
}
