#pragma once
// Real registries for the tests: Debian's docker-registry started on
// 127.0.0.1 with its configuration and storage under the test's directory
// (anonymous, htpasswd Basic, or token auth against a small token server run
// by the test; optionally behind a redirecting blob store), and images pushed
// to it over the distribution API.

#include <memory>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/testenv.h"

namespace tessary::image::testing {

// Shared with the other tests that start programs and servers of their own.
using tessary::testing::BackgroundProcess;
using tessary::testing::FreePort;

// True when the docker-registry program is installed.
bool HaveRegistry();

// Issues registry tokens (RS256, the signing certificate in "x5c") to one
// user, or for one identity token by POST, for the scope asked; refuses
// other credentials with 401.
class TokenServer {
public:
  TokenServer(const std::string& dir, std::string user, std::string password);
  std::string realm() const { return server_->url() + "/token"; }
  const std::string& certPath() const { return cert_; }
  static constexpr const char* kService = "tessary-test-registry";
  static constexpr const char* kIssuer = "tessary-test-issuer";
  // The identity token (OAuth refresh token) it accepts.
  static constexpr const char* kRefreshToken = "tessary-refresh-token";
  int requests() const { return static_cast<int>(server_->requests().size()); }

private:
  std::string issue(const std::string& scope) const;
  std::string dir_, user_, password_, key_, cert_, certDer_;
  std::unique_ptr<tessary::testing::LoopbackServer> server_;
};

struct RegistryConfig {
  enum class Auth { None, Htpasswd, Token };
  static RegistryConfig With(Auth auth) {
    RegistryConfig c;
    c.auth = auth;
    return c;
  }
  Auth auth = Auth::None;
  std::string user = "alice";
  std::string password = "wonderland";
  const TokenServer* tokens = nullptr;  // for Auth::Token
  std::string redirectBaseURL;          // blob GETs answered by a redirect there
  // Served over TLS with this certificate (its names are the names clients may use).
  const tessary::testing::TestCertificate* tls = nullptr;
};

class Registry {
public:
  // Starts the registry and waits until it answers; fails the test otherwise.
  Registry(const tessary::testing::TestDir& dir, const RegistryConfig& config = {});
  // "127.0.0.1:<port>".
  const std::string& host() const { return host_; }
  // Where the registry keeps its files (what a redirecting blob store serves).
  const std::string& storage() const { return storage_; }
  // The file holding the blob `digest`.
  std::string blobFile(const std::string& digest) const;
  // Pushes the OCI layout in `layoutDir` (its index.json's first entry, with
  // what it references) as `repository:tag`, with the configured login.
  void push(const std::string& layoutDir, const std::string& repository, const std::string& tag) const;

private:
  RegistryConfig config_;
  std::string host_, storage_;
  std::unique_ptr<BackgroundProcess> process_;
};

// Unpacks a fixture tarball into `dir`/name and returns the directory.
std::string Unpack(const tessary::testing::TestDir& dir, const std::string& tarball, const std::string& name);

}  // namespace tessary::image::testing
