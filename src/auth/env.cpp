#include "auth/env.h"

#include <cctype>
#include <cstdlib>

#include "platform/environment.h"
#include "platform/errno.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace tessary::auth {
namespace {

// A token is a line of text; a "token file" of megabytes is a mistake.
constexpr std::size_t kMaxTokenFileBytes = 1u << 20;

// Token-file failures keep the C library's capitalised wording ("open <path>:
// No such file or directory"), which users of --token-file have long seen;
// the rest of the program uses the lower-case form.
Error withLibraryCasing(const Error& err) {
  const auto* sys = err.find<SystemErrorInfo>();
  if (!sys) return err;
  const std::string prefix = sys->op + " " + sys->path + ": ";
  std::string text = ErrnoText(sys->code);
  if (err.message() != prefix + text) return err;  // not a bare system error
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return Error::New(prefix + text);
}

}  // namespace

Expected<CredentialRef> EnvCredentialProvider::GetCredentials(const Ctx&, const std::string&) {
  std::string token;
  std::string value = EnvVarName.empty() ? std::string() : environment::Get(EnvVarName);
  if (!value.empty()) {
    token = strings::TrimSpace(value);
  } else {
    if (TokenFile.empty())
      return Fail("no token available from environment variable " + EnvVarName + " or token file " + TokenFile);
    // Any readable file, so that a token can come through a pipe
    // (--token-file <(secret-tool lookup ...)).
    auto content = ReadFileLimited(TokenFile, kMaxTokenFileBytes, FileKinds::AnyReadable);
    if (!content) return Fail(Error::Wrap(withLibraryCasing(content.error()), "failed to read token file " + TokenFile));
    token = strings::TrimSpace(*content);
  }
  if (token.empty()) return Fail("empty token found");
  return std::make_shared<const CredentialPair>(CredentialPair{kTokenUser, token});
}

std::shared_ptr<EnvCredentialProvider> NewEnvCredentialProvider(const std::string& envVarName,
                                                                const std::string& tokenFile) {
  return std::make_shared<EnvCredentialProvider>(envVarName, tokenFile);
}

}  // namespace tessary::auth
