#pragma once
// Credentials for the vendor's package repository: a user name and password
// for HTTP basic authentication, from an ordered chain of sources (a token
// given on the command line, ORVCLI_AUTH_TOKEN, a token file, and pull tokens
// issued by the vendor CLI `orvcli`).

#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/diagnostics.h"
#include "platform/error.h"

namespace tessary::auth {

// The user name sent with plain tokens.
inline constexpr const char* kTokenUser = "token-user";

struct CredentialPair {
  std::string Username;
  std::string Password;
};

// A pair shared by reference: a cached pair is the same object for every caller.
using CredentialRef = std::shared_ptr<const CredentialPair>;

class CredentialProvider {
public:
  virtual ~CredentialProvider() = default;
  // Credentials for a package ecosystem ("java", "python"); a null pair means
  // the source had nothing to give. Safe for concurrent use.
  virtual Expected<CredentialRef> GetCredentials(const Ctx& ctx, const std::string& ecosystem) = 0;
};

// A token given directly (the --token flag).
class LiteralCredentialProvider final : public CredentialProvider {
public:
  explicit LiteralCredentialProvider(std::string token) : Token(std::move(token)) {}
  Expected<CredentialRef> GetCredentials(const Ctx& ctx, const std::string& ecosystem) override;

  std::string Token;
};

// Asks each provider in order; the first pair with a password wins. Fails
// with "all credential providers failed, last error: ..." when none gives one.
class DefaultCredentialProvider final : public CredentialProvider {
public:
  explicit DefaultCredentialProvider(std::vector<std::shared_ptr<CredentialProvider>> providers)
      : providers_(std::move(providers)) {}
  Expected<CredentialRef> GetCredentials(const Ctx& ctx, const std::string& ecosystem) override;

  const std::vector<std::shared_ptr<CredentialProvider>>& providers() const { return providers_; }

private:
  std::vector<std::shared_ptr<CredentialProvider>> providers_;
};

std::shared_ptr<LiteralCredentialProvider> NewLiteralCredentialProvider(const std::string& token);
std::shared_ptr<DefaultCredentialProvider> NewDefaultCredentialProvider(
    std::vector<std::shared_ptr<CredentialProvider>> providers);

// $HOME joined with "/.orvane/token"; fails with
// "failed to get user home directory: ..." when there is no home directory.
Expected<std::string> GetDefaultTokenFilePath();

// The chain of the check run: the literal token (when given), then
// ORVCLI_AUTH_TOKEN, then the token file (the given path, else the default
// one), then orvcli when allowed and installed right now (printing through
// `diagnostics`). Never fails.
Expected<std::shared_ptr<CredentialProvider>> CreateDefaultCredentialProvider(
    const std::string& token, const std::string& tokenFile, bool allowOrvcli,
    std::shared_ptr<const Diagnostics> diagnostics, const std::string& parent);

}  // namespace tessary::auth
