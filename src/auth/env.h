#pragma once
// A token from an environment variable, else from a token file.

#include <string>

#include "auth/credential.h"

namespace tessary::auth {

class EnvCredentialProvider final : public CredentialProvider {
public:
  EnvCredentialProvider(std::string envVarName, std::string tokenFile)
      : EnvVarName(std::move(envVarName)), TokenFile(std::move(tokenFile)) {}

  // The variable's value when set and not empty (the file is then not read),
  // else the file's content; either trimmed of white space. A token that is
  // empty after trimming is "empty token found".
  Expected<CredentialRef> GetCredentials(const Ctx& ctx, const std::string& ecosystem) override;

  std::string EnvVarName;  // may be empty
  std::string TokenFile;   // may be empty
};

std::shared_ptr<EnvCredentialProvider> NewEnvCredentialProvider(const std::string& envVarName,
                                                                const std::string& tokenFile);

}  // namespace tessary::auth
