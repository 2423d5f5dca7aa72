#pragma once
// The services a remote artifact reference can name.

#include <string_view>

namespace tessary::remote {

// "remote:" names a plain HTTP(S) server, "jfrog:" JFrog Artifactory,
// "cloudsmith:" Cloudsmith.
enum class ServiceKind { Generic, JFrog, Cloudsmith };

// "generic", "jfrog" or "cloudsmith": the name diagnostics print.
constexpr std::string_view ServiceName(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Generic: return "generic";
    case ServiceKind::JFrog: return "jfrog";
    case ServiceKind::Cloudsmith: return "cloudsmith";
  }
  return "unknown";
}

}  // namespace tessary::remote
