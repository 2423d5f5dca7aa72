/*
 * Tests how an image reference is split into registry, repository, tag and digest, and how it is
 * written back. Tables pair an input with the expected parts, or with a piece of the expected
 * error message. The accepted cases also check the values derived from the registry: the host for
 * API calls and the key for credentials.
 */
#include <gtest/gtest.h>

#include "image/errors.h"
#include "image/reference.h"

namespace tessary::image {
namespace {

// One input with its expected parts; "" for tag or digest means that the part is absent. The
// fields are raw pointers, so the strings behind them have to outlive the table.
struct Parsed {
  const char* input;
  const char* registry;
  const char* repository;
  const char* tag;
  const char* digest;
  const char* apiHost;
  const char* credentialKey;
};

// SHA-256 yields 32 bytes, so a valid digest has 64 lower-case hex digits.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(ReferenceTest, DockerDefaultsAndRegistries) {
  // Named locals, because the table keeps their c_str(); a temporary would be gone before the loop
  // reads it.
  const std::string withDigest = "ghcr.io/org/app@" + kDigest;
  const std::string tagAndDigest = "localhost:5000/app:1@" + kDigest;
  // The first component counts as a registry when it has a dot or a colon or is "localhost". So
  // "bitnami/redis" stays on Docker Hub, while "localhost/app:1" names a host. "library/" is added
  // to single-name Hub repositories only, and "latest" is filled in only when neither tag nor
  // digest is given.
  const Parsed cases[] = {
      {"nginx", "docker.io", "library/nginx", "latest", "", "registry-1.docker.io", "https://index.docker.io/v1/"},
      {"nginx:1.25", "docker.io", "library/nginx", "1.25", "", "registry-1.docker.io", "https://index.docker.io/v1/"},
      {"bitnami/redis", "docker.io", "bitnami/redis", "latest", "", "registry-1.docker.io", "https://index.docker.io/v1/"},
      {"docker.io/library/alpine:3", "docker.io", "library/alpine", "3", "", "registry-1.docker.io", "https://index.docker.io/v1/"},
      {"index.docker.io/alpine", "docker.io", "library/alpine", "latest", "", "registry-1.docker.io", "https://index.docker.io/v1/"},
      {"localhost/app:1", "localhost", "app", "1", "", "localhost", "localhost"},
      {"localhost:5000/team/app", "localhost:5000", "team/app", "latest", "", "localhost:5000", "localhost:5000"},
      {"127.0.0.1:5000/a/b/c:v1.0-rc_2", "127.0.0.1:5000", "a/b/c", "v1.0-rc_2", "", "127.0.0.1:5000", "127.0.0.1:5000"},
      {withDigest.c_str(), "ghcr.io", "org/app", "", kDigest.c_str(), "ghcr.io", "ghcr.io"},
      {tagAndDigest.c_str(), "localhost:5000", "app", "1", kDigest.c_str(), "localhost:5000", "localhost:5000"},
      {"my-registry.example.com/a__b/c.d/e--f:tag", "my-registry.example.com", "a__b/c.d/e--f", "tag", "",
       "my-registry.example.com", "my-registry.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto ref = ParseReference(c.input);
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_EQ(ref->registry, c.registry);
    EXPECT_EQ(ref->repository, c.repository);
    EXPECT_EQ(ref->tag, c.tag);
    EXPECT_EQ(ref->digest, c.digest);
    // For most registries both values are the registry itself. Docker Hub differs: its API is
    // served from registry-1.docker.io, and its logins are filed under the legacy index URL.
    EXPECT_EQ(ref->apiHost(), c.apiHost);
    EXPECT_EQ(ref->credentialKey(), c.credentialKey);
  }
}

TEST(ReferenceTest, FamiliarAndFullForms) {
  auto ref = ParseReference("nginx");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->str(), "docker.io/library/nginx:latest");
  EXPECT_EQ(ref->familiar(), "nginx:latest");
  // identifier() gives the digest when there is one and the tag otherwise.
  EXPECT_EQ(ref->identifier(), "latest");
  ref = ParseReference("localhost:5000/app@" + kDigest);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->familiar(), "localhost:5000/app@" + kDigest);
  EXPECT_EQ(ref->identifier(), kDigest);
  // The familiar form drops "docker.io/" here but keeps "bitnami/"; for "nginx" above, "library/"
  // goes as well.
  EXPECT_EQ(ParseReference("bitnami/redis:7")->familiar(), "bitnami/redis:7");
}

TEST(ReferenceTest, MalformedInputFailsClearly) {
  // Several inputs are wrong in a single respect: the upper-case digest has the right length, and
  // the md5 one is well formed but uses an algorithm that is not accepted. In "host:port/app" the
  // colon makes the first part a registry, whose port is then not a number. An underscore is
  // refused in "exa_mple.com" although repository paths may contain it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty reference"},
      {"Nginx", "must be lowercase"},
      {"docker.io/Library/nginx", "must be lowercase"},
      {"a//b", "empty path component"},
      {"app/", "empty path component"},
      {":tag", "empty repository"},
      {"app:", "invalid tag"},
      {"app:-x", "invalid tag"},
      {"app@sha256:abc", "invalid digest"},
      {"app@sha256:" + std::string(64, 'A'), "invalid digest"},
      {"app@md5:" + std::string(32, 'a'), "invalid digest"},
      {"-app", "invalid path component"},
      {"a..b", "invalid path component"},
      {"host:port/app", "invalid registry"},
      {"exa_mple.com/app", "invalid registry"},
      {"app name", "invalid path component"},
  };
  for (const auto& [input, why] : cases) {
    SCOPED_TRACE(input);
    auto ref = ParseReference(input);
    // The streamed text is evaluated only when the assertion fails, that is when the input did
    // parse and ref holds a value to print.
    ASSERT_FALSE(ref) << ref->str();
    // The message has to quote the whole input as typed, even when just one component is at fault,
    // and then give the reason.
    EXPECT_TRUE(ref.error().contains("invalid reference \"" + input + "\"")) << ref.error().message();
    EXPECT_TRUE(ref.error().contains(why)) << ref.error().message();
    EXPECT_EQ(KindOf(ref.error()), ErrorKind::Other);
  }
}

}  // namespace
}  // namespace tessary::image
