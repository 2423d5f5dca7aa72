/*
 * Tests two parts of registry login: parsing WWW-Authenticate challenges into a scheme and
 * parameters, and looking up credentials in a Docker config.json. The keychain tests write a
 * config file into a temporary directory, load it with LoadFile and query the result through
 * resolve. Loading can fail, so each test asserts on that before it uses the keychain.
 */
#include <gtest/gtest.h>

#include "image/docker_config.h"
#include "image/registry_auth.h"
#include "support/testenv.h"

namespace tessary::image {
namespace {

using tessary::testing::TestDir;

// Schemes come back in lower case, so "Bearer" and "bearer" compare equal. Parameter values may be
// quoted, where a space as in "Registry Realm" belongs to the value, or bare, where the comma ends
// them.
TEST(ChallengeTest, ParsesTheChallengesRegistriesSend) {
  auto all = ParseChallenges({
      R"(Bearer realm="https://auth.docker.io/token",service="registry.docker.io",scope="repository:library/nginx:pull")",
      R"(Basic realm="Registry Realm")",
      R"(bearer realm=https://t.example/token, service=reg, error="invalid_token")",
  });
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].scheme, "bearer");
  EXPECT_EQ(all[0].params["realm"], "https://auth.docker.io/token");
  EXPECT_EQ(all[0].params["service"], "registry.docker.io");
  EXPECT_EQ(all[0].params["scope"], "repository:library/nginx:pull");
  EXPECT_EQ(all[1].scheme, "basic");
  EXPECT_EQ(all[1].params["realm"], "Registry Realm");
  EXPECT_EQ(all[2].params["realm"], "https://t.example/token");
  EXPECT_EQ(all[2].params["service"], "reg");
  EXPECT_EQ(all[2].params["error"], "invalid_token");
}

TEST(KeychainTest, FindsLoginsTheWayDockerStoresThem) {
  TestDir dir;
  std::string path = dir.write("config.json", R"({"auths":{
    "https://index.docker.io/v1/": {"auth": "aHViOmh1YnNlY3JldA=="},
    "https://ghcr.io/v2/": {"username": "gh", "password": "ghsecret"},
    "quay.io": {"identitytoken": "refresh"},
    "registry.example": {"registrytoken": "bearer-token"}
  }})");
  auto k = Keychain::LoadFile(path);
  ASSERT_TRUE(k) << k.error().message();
  // Docker Hub is looked up by its full legacy URL, the same key that credentialKey() yields for
  // docker.io references. The single "auth" field has to come back split into username and
  // password.
  auto hub = k->resolve(Ctx::Background(), "https://index.docker.io/v1/");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->username, "hub");
  EXPECT_EQ(hub->password, "hubsecret");
  auto gh = k->resolve(Ctx::Background(), "ghcr.io");
  EXPECT_EQ(gh->username, "gh");
  EXPECT_EQ(gh->password, "ghsecret");
  EXPECT_EQ(k->resolve(Ctx::Background(), "quay.io")->identityToken, "refresh");
  EXPECT_EQ(k->resolve(Ctx::Background(), "registry.example")->registryToken, "bearer-token");
  // A registry without an entry is no error: resolve succeeds with empty credentials.
  EXPECT_TRUE(k->resolve(Ctx::Background(), "other.example")->empty());
}

TEST(KeychainTest, MissingFileIsEmptyAndCorruptFilesFailWithoutSecrets) {
  TestDir dir;
  auto missing = Keychain::LoadFile(dir.path() + "/none.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->resolve(Ctx::Background(), "ghcr.io")->empty());

  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "not a JSON object"},
      {R"({"auths":{"ghcr.io":{"auth":"c2VjcmV0LXdpdGhvdXQtY29sb24="}}})", "not base64 of user:password"},
      {R"({"auths":{"ghcr.io":{"auth":"!!secret!!"}}})", "not base64 of user:password"},
  };
  for (const auto& [content, text] : cases) {
    SCOPED_TRACE(content);
    auto k = Keychain::LoadFile(dir.write("config.json", content));
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().contains(text)) << k.error().message();
    // The third input holds the word in clear, so a message that echoed the rejected auth value
    // would fail here.
    EXPECT_FALSE(k.error().contains("secret")) << k.error().message();
  }
}

}  // namespace
}  // namespace tessary::image
