#include "remote/remote.h"

#include "platform/strings.h"

namespace tessary::remote {

bool IsRemoteArtifactReference(const std::string& input) {
  return strings::HasPrefix(input, "jfrog:") || strings::HasPrefix(input, "cloudsmith:") ||
         strings::HasPrefix(input, "remote:");
}

Expected<FetchedArtifact> FetchArtifact(const Ctx&, const std::string&, bool, Duration) {
  return Fail("remote artifact downloads are not supported yet");
}

}  // namespace tessary::remote
