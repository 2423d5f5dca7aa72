#pragma once
// The user's registry logins as Docker stores them: config.json in
// $DOCKER_CONFIG, else ~/.docker; its "auths" entries ("auth" or
// username/password, "identitytoken", "registrytoken"), and the credential
// helpers of "credsStore" and "credHelpers", asked through the
// `docker-credential-<name> get` protocol. Secrets never appear in errors.

#include <map>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace tessary::image {

struct Credentials {
  std::string username;
  std::string password;
  std::string identityToken;  // an OAuth refresh token for the registry's token service
  std::string registryToken;  // a bearer token sent as it is
  bool empty() const { return username.empty() && password.empty() && identityToken.empty() && registryToken.empty(); }
};

class Keychain {
public:
  // No logins at all.
  Keychain() = default;
  // Reads $DOCKER_CONFIG/config.json, else $HOME/.docker/config.json. A
  // missing file is an empty keychain; an unreadable or corrupt one fails.
  static Expected<Keychain> Load();
  static Expected<Keychain> LoadFile(const std::string& path);

  // The credentials stored for the registry under `key` (Reference::credentialKey():
  // "https://index.docker.io/v1/" or "host[:port]"); empty when there are none.
  // A helper that fails otherwise than "credentials not found" fails this.
  Expected<Credentials> resolve(const Ctx& ctx, const std::string& key) const;

private:
  std::string path_;
  std::map<std::string, Credentials> auths_;  // key as written in the file
  std::string credsStore_;
  std::map<std::string, std::string> credHelpers_;
};

}  // namespace tessary::image
