// `tessary inventory` against a loopback Cloudsmith API: one GET per
// generation, the key in X-Api-Key only, packages filtered by format.
#include "fixture.h"

using namespace tessary::testing;

namespace {

// Each test runs the inventory command against a local server and judges it from outside: exit
// code, console text, the written file and the requests recorded. Cloudsmith joins the server to a
// run helper that points the command at it, so the object must live as long as runs are made. Its
// request record grows with each run, so expected counts depend on how many runs share one object.
const std::string kKey = "cs-secret-key-abcdefghij";

// One answer serves both ecosystems, so the filter is also tested by what must stay out, such as
// the npm entry. The odd entries vary the identifiers: one has no group_id, one has null and
// leaves only the top-level name, and one holds &, < and >.
const std::string kPackages = R"([
  {"name": "app", "version": "1.0", "format": "maven", "fully_qualified_name": "com.acme:app",
   "identifiers": {"name": "app", "group_id": "com.acme", "architecture": "noarch"}, "size": 1024},
  {"name": "orphan", "version": "0.1", "format": "maven", "identifiers": {"name": "orphan"}},
  {"name": "requests", "version": "2.31.0", "format": "python", "identifiers": {"name": "requests"}},
  {"name": "Flask-Login", "version": "0.6.3", "format": "python", "identifiers": null},
  {"name": "left-pad", "version": "1.3.0", "format": "npm", "identifiers": {"name": "left-pad"}},
  {"name": "lib&co", "version": "2.0", "format": "maven", "identifiers": {"name": "lib&co", "group_id": "org.<x>"}}
])";

// Cloudsmith's API on loopback, answering `status` and `body` for the package list of acme/libs.
struct Cloudsmith {
  // The handler keeps its own copies of status and body. The target is compared whole, final slash
  // included, so a request for another repository gets the 404.
  explicit Cloudsmith(int status = 200, std::string body = kPackages)
      : server([status, body](const RecordedRequest& r) {
          if (r.method != "GET" || r.target != "/v1/packages/acme/libs/") return Reply::Status(404, "{}");
          return Reply{status, body, {{"Content-Type", "application/json"}}, 0, 0};
        }) {}

  // Both containers are taken by value because both are changed here. The URL entry overwrites one
  // the caller passes under the same name.
  RunOutput run(const TestDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env["TESSARY_CLOUDSMITH_API_URL"] = server.url();
    args.insert(args.begin(), "inventory");
    return RunTessary(dir, args, Options(env));
  }

  LoopbackServer server;
};

}  // namespace

TEST(InventoryCloudsmith, JavaAndPythonInventoriesMatchGoldenFiles) {
  Cloudsmith cs;
  struct Case {
    std::string ecosystem, reference, golden;
  } cases[] = {
      {"java", "cloudsmith:acme/libs", "cloudsmith-java.json"},
      // A path and the Maven layout do not change the listing.
      {"python", "cloudsmith:acme/libs/maven/com/acme", "cloudsmith-python.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ecosystem);
    TestDir dir;
    // The second key belongs to another service; the header check after the loop would fail if it
    // were picked instead.
    auto r = cs.run(dir, {"-v", "-e", c.ecosystem, "-o", dir.path() + "/inv.json", c.reference},
                    {{"CLOUDSMITH_API_KEY", kKey}, {"JFROG_API_KEY", "not-for-cloudsmith"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(dir.path() + "/inv.json"), Golden(c.golden, ""));
    EXPECT_TRUE(Has(r.out, "Using API key for Cloudsmith authentication\n")) << r.out;
    // Searching for the first ten characters also catches a key that was printed shortened.
    EXPECT_FALSE(Has(r.out + r.err, kKey.substr(0, 10)));
  }
  auto reqs = cs.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.header("X-Api-Key"), kKey);
    EXPECT_EQ(req.header("User-Agent"), "tessary-inventory/1.0");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_FALSE(req.header("Authorization"));
  }
}

TEST(InventoryCloudsmith, WithoutKeyTheRequestIsStillSent) {
  Cloudsmith cs;
  TestDir dir;
  auto r = cs.run(dir, {"-v", "-e", "python", "-o", dir.path() + "/inv.json", "cloudsmith:acme/libs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(cs.server.requests().size(), 1u);
  EXPECT_FALSE(cs.server.requests()[0].header("X-Api-Key"));
  EXPECT_TRUE(Has(r.out, "CLOUDSMITH_API_KEY environment variable not set. Private repositories will be inaccessible.\n"))
      << r.out;
  // A missing key alone does not bring up this note; the next test gets it for a different
  // repository.
  EXPECT_FALSE(Has(r.out, "Note: The specified repository appears to be private")) << r.out;
}

TEST(InventoryCloudsmith, KnownPrivateRepositoryGetsTheNotes) {
  // The helper struct answers only for acme/libs, so this server accepts any request and the
  // target is checked afterwards.
  LoopbackServer server([](const RecordedRequest&) { return Reply::Ok("[]"); });
  TestDir dir;
  auto r = RunTessary(dir, {"inventory", "-v", "-e", "java", "-o", dir.path() + "/inv.json", "cloudsmith:orvane/internal"},
                      Options({{"TESSARY_CLOUDSMITH_API_URL", server.url()}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out,
                  "Note: The specified repository appears to be private or may require authentication.\n"
                  "To access private repositories, set the CLOUDSMITH_API_KEY environment variable.\n"
                  "For testing, try using a known public repository or your own repositories.\n"))
      << r.out;
  EXPECT_EQ(server.requests().at(0).target, "/v1/packages/orvane/internal/");
  EXPECT_TRUE(Has(ReadFile(dir.path() + "/inv.json"), "\"artifacts\": [],"));
}

TEST(InventoryCloudsmith, ErrorAnswers) {
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {401, R"({"detail":"Invalid API key."})", "authentication error: please check your CLOUDSMITH_API_KEY (status 401)"},
      {403, R"({"detail":"Forbidden"})", "authentication error: please check your CLOUDSMITH_API_KEY (status 403)"},
      {404, R"({"detail":"Not found."})",
       "repository not found: organization 'acme' or repository 'libs' does not exist or is not accessible (status 404)"},
      {500, "upstream broke", "API request failed with status 500: upstream broke"},
      {502, "bad\x1b]0;owned\x07 gateway", "API request failed with status 502: bad\xef\xbf\xbd]0;owned\xef\xbf\xbd gateway"},
      {200, R"({"results": []})", "failed to parse API response: cannot decode JSON object into a package list"},
  };
  // The newline after the expected text pins where the message ends: for 401, 403 and 404 the
  // server's body is not repeated, while for other failures it is. In the 502 case the escape and
  // bell bytes each come out as U+FFFD, so text from a server cannot steer the terminal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Cloudsmith cs(c.status, c.body);
    TestDir dir;
    auto r = cs.run(dir, {"-e", "java", "-o", dir.path() + "/inv.json", "cloudsmith:acme/libs"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "Error: failed to generate inventory: " + c.error + "\n")) << r.err;
    EXPECT_EQ(ReadFile(dir.path() + "/inv.json"), "");
  }
}
