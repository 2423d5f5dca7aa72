#include "auth/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "platform/strings.h"

namespace tessary::auth {
namespace {

// The whole file, with errors worded like the usual "open <path>: <reason>".
Expected<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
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
    auto content = readWholeFile(TokenFile);
    if (!content) return Fail(Error::Wrap(content.error(), "failed to read token file " + TokenFile));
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
