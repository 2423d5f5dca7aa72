/*
 * Supplies user name and password pairs by trying an ordered chain of sources until one gives a
 * usable password. CreateDefaultCredentialProvider fixes the chain once, when it is built; each
 * later GetCredentials call walks it again from the front, so an earlier source that starts
 * working takes over. Sources that cannot apply are left out at build time, while one that is
 * present but empty or failing is passed over at call time.
 */
#include "auth/credential.h"

#include <filesystem>

#include "auth/env.h"
#include "auth/orvcli.h"
#include "platform/environment.h"

namespace tessary::auth {

Expected<CredentialRef> LiteralCredentialProvider::GetCredentials(const Ctx&, const std::string&) {
  if (Token.empty()) return Fail("no token provided");
  return std::make_shared<const CredentialPair>(CredentialPair{kTokenUser, Token});
}

Expected<CredentialRef> DefaultCredentialProvider::GetCredentials(const Ctx& ctx, const std::string& ecosystem) {
  Error last;
  for (const auto& provider : providers_) {
    auto pair = provider->GetCredentials(ctx, ecosystem);
    // Three ways to miss: an error, a null pair, and a pair with an empty password. The last two
    // carry no error of their own, so one is made for them.
    if (pair && *pair && !(*pair)->Password.empty()) return *pair;
    last = pair ? Error::New("provider returned empty credentials") : pair.error();
  }
  // Just the last provider's error survives, so the chain's order also decides which failure the
  // user sees.
  if (last) return Fail(Error::Wrap(last, "all credential providers failed, last error"));
  return Fail("no credentials available from any provider");
}

std::shared_ptr<LiteralCredentialProvider> NewLiteralCredentialProvider(const std::string& token) {
  return std::make_shared<LiteralCredentialProvider>(token);
}

std::shared_ptr<DefaultCredentialProvider> NewDefaultCredentialProvider(
    std::vector<std::shared_ptr<CredentialProvider>> providers) {
  return std::make_shared<DefaultCredentialProvider>(std::move(providers));
}

Expected<std::string> GetDefaultTokenFilePath() {
  std::string home = environment::Get("HOME");
  if (home.empty()) return Fail(Error::Wrap(Error::New("$HOME is not defined"), "failed to get user home directory"));
  // Joined and cleaned like a path join: "/home/u/" and "/" both work.
  return std::filesystem::path(home + "/.orvane/token").lexically_normal().string();
}

Expected<std::shared_ptr<CredentialProvider>> CreateDefaultCredentialProvider(
    const std::string& token, const std::string& tokenFile, bool allowOrvcli,
    std::shared_ptr<const Diagnostics> diagnostics, const std::string& parent) {
  std::vector<std::shared_ptr<CredentialProvider>> chain;
  if (!token.empty()) chain.push_back(NewLiteralCredentialProvider(token));
  chain.push_back(NewEnvCredentialProvider("ORVCLI_AUTH_TOKEN", ""));
  // A given path replaces the default file instead of preceding it; without $HOME the default link
  // is dropped.
  if (!tokenFile.empty()) {
    chain.push_back(NewEnvCredentialProvider("", tokenFile));
  } else if (auto defaultFile = GetDefaultTokenFilePath()) {
    chain.push_back(NewEnvCredentialProvider("", *defaultFile));
  }
  if (allowOrvcli) {
    auto orvcli = NewOrvcliCredentialProvider(std::move(diagnostics), parent);
    if (orvcli->IsAvailable()) chain.push_back(orvcli);
  }
  return std::shared_ptr<CredentialProvider>(NewDefaultCredentialProvider(std::move(chain)));
}

}  // namespace tessary::auth
