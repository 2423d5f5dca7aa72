#pragma once
// Short-lived pull tokens issued by the vendor CLI `orvcli`, cached per
// ecosystem. One lock covers a whole request, the orvcli run included, so
// concurrent first requests run orvcli once and the rest find the cache.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "auth/credential.h"
#include "platform/diagnostics.h"

namespace tessary::auth {

class OrvcliCredentialProvider final : public CredentialProvider {
public:
  using SystemClock = std::chrono::system_clock;

  // A pair is stored for 55 minutes and served until 5 minutes before that.
  static constexpr std::chrono::minutes kTokenLifetime{55};
  static constexpr std::chrono::minutes kRenewalMargin{5};

  // Verbose lines (never the token) go to `diagnostics`.
  OrvcliCredentialProvider(std::shared_ptr<const Diagnostics> diagnostics, std::string parent);

  // Whether the executable is on the search path now.
  bool IsAvailable() const;

  // Runs `orvcli auth pull-token --library-ecosystem=<e> --parent=<p> -o json`
  // unless a fresh pair is cached. Failures are not cached.
  Expected<CredentialRef> GetCredentials(const Ctx& ctx, const std::string& ecosystem) override;

  // Replaces the clock the cache reads (tests).
  void setClock(std::function<SystemClock::time_point()> now) { now_ = std::move(now); }

private:
  Expected<CredentialRef> requestPullToken(const Ctx& ctx, const std::string& ecosystem);

  std::map<std::string, CredentialRef> credCache_;
  std::map<std::string, SystemClock::time_point> tokenExpiration_;
  std::mutex tokenLock_;  // guards both maps, held for a whole request
  std::string executable_ = "orvcli";
  std::shared_ptr<const Diagnostics> diagnostics_;
  std::string parent_;
  std::function<SystemClock::time_point()> now_ = [] { return SystemClock::now(); };
};

std::shared_ptr<OrvcliCredentialProvider> NewOrvcliCredentialProvider(std::shared_ptr<const Diagnostics> diagnostics,
                                                                       const std::string& parent);

}  // namespace tessary::auth
