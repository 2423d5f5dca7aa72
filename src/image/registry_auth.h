#pragma once
// Authentication with a registry: the challenges of its WWW-Authenticate
// headers, Basic credentials, and Bearer tokens fetched from the token service
// the challenge names (realm, service, scope), cached per scope for the run.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "image/docker_config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tessary::image {

struct Challenge {
  std::string scheme;                         // "basic" or "bearer", lower case
  std::map<std::string, std::string> params;  // realm, service, scope, … (names in lower case)
};

// The challenges of the given WWW-Authenticate values, in order.
std::vector<Challenge> ParseChallenges(const std::vector<std::string>& values);

// Answers challenges for one registry. Safe for concurrent use.
class Authenticator {
public:
  Authenticator(Credentials credentials, std::optional<Ctx> boundTo = std::nullopt);

  // The Authorization value answering `challenge` for `scope` ("repository:<name>:pull").
  // Fails (kind Unauthorized) when the token service refuses the credentials.
  Expected<std::string> authorize(const Ctx& ctx, const Challenge& challenge, const std::string& scope);
  // Forgets the token of `scope`, after the registry refused it.
  void forget(const Challenge& challenge, const std::string& scope);
  bool hasCredentials() const { return !credentials_.empty(); }

private:
  Expected<std::string> fetchToken(const Ctx& ctx, const Challenge& challenge, const std::string& scope);

  Credentials credentials_;
  std::optional<Ctx> boundTo_;
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;  // realm|service|scope -> token
};

}  // namespace tessary::image
