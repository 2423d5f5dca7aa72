/*
 * Runs the credential providers against token files, environment variables and a fake orvcli that
 * belong to one test. Tests build a whole chain or a single provider, then compare the username
 * and password it gives or the text of its error. The fake logs each call's arguments, which shows
 * whether orvcli ran, how often and with what. A chain takes its members from PATH and HOME as
 * they stand when it is created, so the environment has to be set up before the chain is built.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "auth/credential.h"
#include "auth/env.h"
#include "auth/orvcli.h"
#include "auth/organizations.h"
#include "support/fake_orvcli.h"
#include "support/http_server.h"
#include "support/testenv.h"

using namespace std::chrono_literals;
using namespace tessary;
using namespace tessary::auth;
using namespace tessary::testing;

namespace {

// A home directory, a search path and the token variable of the test's own.
class CredentialTest : public ::testing::Test {
protected:
  // Keeps the developer's own token and home directory out of the tests. The home directory gets
  // no token file here, and PATH starts without the fake, so each test adds the sources it needs.
  void SetUp() override {
    env_.set("HOME", dir_.path() + "/home");
    env_.unset("ORVCLI_AUTH_TOKEN");
    withoutOrvcli();
  }
  // May be called again within a test to replace the fake with one that behaves differently. Its
  // directory comes first in PATH, so it is found ahead of an installed orvcli.
  void withOrvcli(const FakeOrvcliOptions& o = {}) {
    WriteFakeOrvcli(dir_, o);
    env_.set("PATH", dir_.bin() + ":/usr/bin:/bin");
  }
  void withoutOrvcli() { env_.set("PATH", "/usr/bin:/bin"); }

  // A failed call is recorded here and gives two empty strings. A call that succeeds with a null
  // pair gives the same strings without a record, so it is the caller's comparison that catches
  // it.
  std::pair<std::string, std::string> ask(CredentialProvider& p, const std::string& ecosystem = "java") {
    auto pair = p.GetCredentials(Ctx::Background(), ecosystem);
    EXPECT_TRUE(pair) << pair.error().message();
    if (!pair || !*pair) return {};
    return {(*pair)->Username, (*pair)->Password};
  }
  std::string failure(CredentialProvider& p, const std::string& ecosystem = "java") {
    auto pair = p.GetCredentials(Ctx::Background(), ecosystem);
    EXPECT_FALSE(pair);
    return pair ? "" : pair.error().message();
  }
  std::shared_ptr<CredentialProvider> chain(const std::string& token = "", const std::string& tokenFile = "",
                                            const std::string& parent = "acme") {
    auto p = CreateDefaultCredentialProvider(token, tokenFile, true, QuietDiagnostics(), parent);
    EXPECT_TRUE(p);
    return *p;
  }

  TestDir dir_;
  // Declared after dir_ and so destroyed before it, while the directory the variables point to
  // still exists.
  ScopedEnv env_;
};

using Pair = std::pair<std::string, std::string>;

// Starts from the defaults and applies one change, so an entry in a table of cases shows just the
// option that differs.
FakeOrvcliOptions fake(const std::function<void(FakeOrvcliOptions&)>& change) {
  FakeOrvcliOptions o;
  change(o);
  return o;
}

}  // namespace

TEST_F(CredentialTest, SourcesAreTriedInOrder) {
  withOrvcli();
  // The file stays in place until the last step, so every earlier answer shows a source winning
  // over it. The padding is there to be trimmed: the answer is file-token, whereas the literal
  // token keeps its spaces.
  dir_.write("home/.orvane/token", "  file-token\n");
  std::string otherFile = dir_.write("other-token", "other-file-token\n");

  EXPECT_EQ(ask(*chain(" literal ")), Pair("token-user", " literal ")) << "a literal token is used unchanged";
  env_.set("ORVCLI_AUTH_TOKEN", "env-token\n");
  EXPECT_EQ(ask(*chain("literal")), Pair("token-user", "literal"));
  EXPECT_EQ(ask(*chain()), Pair("token-user", "env-token"));
  env_.unset("ORVCLI_AUTH_TOKEN");
  // A token file given by the caller takes the place of the one under HOME, which also exists at
  // this point.
  EXPECT_EQ(ask(*chain("", otherFile)), Pair("token-user", "other-file-token"));
  EXPECT_EQ(ask(*chain()), Pair("token-user", "file-token"));
  EXPECT_TRUE(FakeOrvcliCalls(dir_).empty()) << "orvcli only runs when nothing else has a token";

  std::filesystem::remove(dir_.path() + "/home/.orvane/token");
  EXPECT_EQ(ask(*chain()), Pair("identity-123", "pull-token-secret"));
  EXPECT_EQ(FakeOrvcliCalls(dir_), std::vector<std::string>{"auth pull-token --library-ecosystem=java --parent=acme -o json"});
}

TEST_F(CredentialTest, ChainIsBuiltFromWhatIsAvailable) {
  // Labels each member by its dynamic type, with variable and file separated by a bar. The
  // variable and the file are two separate members, each with the other half empty, as in
  // "env:ORVCLI_AUTH_TOKEN|" and "env:|/f".
  auto kinds = [](const std::shared_ptr<CredentialProvider>& p) {
    std::vector<std::string> out;
    for (const auto& member : std::dynamic_pointer_cast<DefaultCredentialProvider>(p)->providers()) {
      if (auto* lit = dynamic_cast<LiteralCredentialProvider*>(member.get())) out.push_back("literal:" + lit->Token);
      else if (auto* env = dynamic_cast<EnvCredentialProvider*>(member.get()))
        out.push_back("env:" + env->EnvVarName + "|" + env->TokenFile);
      else if (dynamic_cast<OrvcliCredentialProvider*>(member.get())) out.push_back("orvcli");
    }
    return out;
  };
  const std::string home = dir_.path() + "/home";
  // orvcli is allowed here but not in PATH, so it gets no member. /f gets one without being there:
  // a missing file only shows when credentials are asked for.
  EXPECT_EQ(kinds(chain("t", "/f")), (std::vector<std::string>{"literal:t", "env:ORVCLI_AUTH_TOKEN|", "env:|/f"}));
  withOrvcli();
  EXPECT_EQ(kinds(chain()), (std::vector<std::string>{"env:ORVCLI_AUTH_TOKEN|", "env:|" + home + "/.orvane/token", "orvcli"}));
  auto noOrvcli = CreateDefaultCredentialProvider("", "", false, QuietDiagnostics(), "");
  EXPECT_EQ(kinds(*noOrvcli), (std::vector<std::string>{"env:ORVCLI_AUTH_TOKEN|", "env:|" + home + "/.orvane/token"}));
  // Without HOME there is no default file path; the chain drops that member and is still built.
  env_.unset("HOME");
  EXPECT_EQ(kinds(chain()), (std::vector<std::string>{"env:ORVCLI_AUTH_TOKEN|", "orvcli"}));
  EXPECT_EQ(GetDefaultTokenFilePath().error().message(), "failed to get user home directory: $HOME is not defined");
}

TEST_F(CredentialTest, ChainReportsOnlyTheLastFailure) {
  const std::string tokenFile = dir_.path() + "/home/.orvane/token";
  EXPECT_EQ(failure(*chain()), "all credential providers failed, last error: failed to read token file " + tokenFile +
                                   ": open " + tokenFile + ": No such file or directory");

  // With orvcli in the chain its error comes last and replaces the one about the token file, which
  // is still missing.
  withOrvcli(fake([](auto& o) { o.identity = ""; }));
  EXPECT_EQ(failure(*chain()), "all credential providers failed, last error: received empty identity_id from orvcli");

  EXPECT_EQ(failure(*NewDefaultCredentialProvider({})), "no credentials available from any provider");

  // Answers without an error but with an empty password, which the chain must count as a failure
  // even though the username is set.
  struct Empty : CredentialProvider {
    Expected<CredentialRef> GetCredentials(const Ctx&, const std::string&) override {
      return std::make_shared<const CredentialPair>(CredentialPair{"user", ""});
    }
  };
  EXPECT_EQ(failure(*NewDefaultCredentialProvider({std::make_shared<Empty>()})),
            "all credential providers failed, last error: provider returned empty credentials");
}

TEST_F(CredentialTest, EnvironmentAndFileTokens) {
  std::string blankFile = dir_.write("blank", " \n\t\n");
  std::string goodFile = dir_.write("good", "from-file\n");
  env_.set("MY_TOKEN", "   ");
  EXPECT_EQ(failure(*NewEnvCredentialProvider("MY_TOKEN", goodFile)), "empty token found")
      << "a blank variable is an error, not a fall-through to the file";
  EXPECT_EQ(failure(*NewEnvCredentialProvider("", blankFile)), "empty token found");
  EXPECT_EQ(failure(*NewEnvCredentialProvider("UNSET_TOKEN_VAR", "")),
            "no token available from environment variable UNSET_TOKEN_VAR or token file ");
  // A directory can be opened but not read, so the message says "read" where the one for a missing
  // file says "open".
  EXPECT_EQ(failure(*NewEnvCredentialProvider("", dir_.path())),
            "failed to read token file " + dir_.path() + ": read " + dir_.path() + ": Is a directory");
  EXPECT_EQ(ask(*NewEnvCredentialProvider("UNSET_TOKEN_VAR", goodFile)), Pair("token-user", "from-file"));
  EXPECT_EQ(failure(*NewLiteralCredentialProvider("")), "no token provided");
}

TEST_F(CredentialTest, PullTokensAreCachedPerEcosystemForFiftyMinutes) {
  withOrvcli();
  auto now = std::chrono::system_clock::now();
  OrvcliCredentialProvider p(QuietDiagnostics(), "acme");
  // The clock captures now by reference, so adding to it moves the provider's time without
  // waiting.
  p.setClock([&] { return now; });

  auto first = p.GetCredentials(Ctx::Background(), "java");
  ASSERT_TRUE(first);
  now += 49min;
  auto second = p.GetCredentials(Ctx::Background(), "java");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get()) << "the cached pair is shared";
  EXPECT_EQ(FakeOrvcliCalls(dir_).size(), 1u);

  ASSERT_TRUE(p.GetCredentials(Ctx::Background(), "python"));
  EXPECT_EQ(FakeOrvcliCalls(dir_).back(), "auth pull-token --library-ecosystem=python --parent=acme -o json");

  now += 2min;  // 51 minutes after the java token was issued
  ASSERT_TRUE(p.GetCredentials(Ctx::Background(), "java"));
  // The three calls are java, python and java again: 49 minutes was within the limit, 51 is past
  // it.
  EXPECT_EQ(FakeOrvcliCalls(dir_).size(), 3u);
}

TEST_F(CredentialTest, ConcurrentFirstRequestsRunOrvcliOnce) {
  // The delay keeps the first call running while the other threads arrive, so they meet a request
  // in progress and not a filled cache.
  withOrvcli(fake([](auto& o) { o.sleepSeconds = 0.3; }));
  OrvcliCredentialProvider p(QuietDiagnostics(), "");
  std::vector<std::thread> threads;
  std::vector<CredentialRef> got(6);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto pair = p.GetCredentials(Ctx::Background(), "java");
      if (pair) got[i] = *pair;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(FakeOrvcliCalls(dir_), std::vector<std::string>{"auth pull-token --library-ecosystem=java --parent= -o json"});
  // Six null pointers would also be equal, so the assertion after the loop makes sure there was a
  // pair to share.
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  ASSERT_TRUE(got[0]);
}

TEST_F(CredentialTest, OrvcliFailuresGiveAdviceAndAreNotCached) {
  struct Case {
    const char* name;
    FakeOrvcliOptions fake;
    std::string parent;
    std::string ecosystem;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not logged in", fake([](auto& o) { o.loggedIn = false; }), "acme", "java",
       "orvcli authentication required: Run 'orvcli auth login' first"},
      {"no auth token", fake([](auto& o) { o.pullTokenStderr = "Error: no auth token"; }), "acme", "java",
       "orvcli authentication required: Run 'orvcli auth login' first"},
      {"unknown parent", fake([](auto& o) { o.pullTokenStderr = "No organization found"; }), "globex", "java",
       "parent organization 'globex' not found: Run 'orvcli iam organizations list' to see available organizations"},
      {"no parent", fake([](auto& o) { o.pullTokenStderr = "No organization found"; }), "", "java",
       "parent organization required: Use --parent flag or run 'orvcli iam organizations list' to see available "
       "organizations"},
      {"other failure", fake([](auto& o) { o.pullTokenStderr = "boom"; }), "acme", "java",
       "failed to get credentials from orvcli: exit status 1, stderr: boom"},
      {"not json", fake([](auto& o) { o.pullTokenJson = "not json"; }), "acme", "java", "failed to parse credentials JSON: "},
      {"empty token", fake([](auto& o) { o.token = ""; }), "acme", "java", "received empty token from orvcli"},
      {"empty identity", fake([](auto& o) { o.identity = ""; }), "acme", "java", "received empty identity_id from orvcli"},
      {"no ecosystem", FakeOrvcliOptions{}, "acme", "", "ecosystem is required for orvcli token provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log, so that the count below covers this case alone.
    std::filesystem::remove(dir_.path() + "/orvcli.log");
    withOrvcli(c.fake);
    OrvcliCredentialProvider p(QuietDiagnostics(), c.parent);
    std::string err = failure(p, c.ecosystem);
    // Compares only the beginning, because the JSON case goes on with the parser's own text.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    failure(p, c.ecosystem);
    // Two calls for two requests show that the failure was not kept. An empty ecosystem is refused
    // before orvcli is started, hence zero.
    EXPECT_EQ(FakeOrvcliCalls(dir_).size(), c.ecosystem.empty() ? 0u : 2u);
  }

  withoutOrvcli();
  OrvcliCredentialProvider missing(QuietDiagnostics(), "acme");
  EXPECT_FALSE(missing.IsAvailable());
  EXPECT_EQ(failure(missing), "orvcli not found in PATH: Install orvcli from https://orvane.example/orvcli");
}

TEST_F(CredentialTest, VerboseLinesNameTheIdentityButNeverTheToken) {
  withOrvcli(fake([](auto& o) { o.token = "tok-DISTINCTIVE-9f3a"; }));
  OrvcliCredentialProvider p(std::make_shared<Diagnostics>(true), "acme");
  ::testing::internal::CaptureStdout();
  p.GetCredentials(Ctx::Background(), "java");
  p.GetCredentials(Ctx::Background(), "java");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Comparing the whole output rules out a token on any line; the second request adds just the
  // line about the cache.
  EXPECT_EQ(out,
            "Getting library ecosystem credentials for java with parent acme\n"
            "Successfully obtained credentials (identity_id: identity-123) from orvcli\n"
            "Returning cached credentials for java ecosystem\n");
}

TEST_F(CredentialTest, OrganizationNamesSkipItemsWithoutAName) {
  withOrvcli(fake([](auto& o) {
    // The middle item has no name and must vanish from the list, not appear as an empty string.
    o.organizationsJson = R"({"items": [{"name": "acme", "id": "1"}, {"id": "2"}, {"name": "globex", "id": "3"}]})";
  }));
  auto names = GetAvailableOrganizations(Ctx::Background());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"acme", "globex"}));
}
