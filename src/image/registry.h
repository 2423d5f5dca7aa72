#pragma once
// Images pulled from registries through the distribution API: the user's
// logins, Basic and Bearer challenges, all four manifest media types, indexes
// resolved to one platform, blob redirects followed without the registry's
// credentials, every manifest and blob checked against its digest as it
// streams, transient failures retried with backoff, everything bound to the
// context. Plain HTTP is used only for loopback registries and the hosts the
// options list.

#include <chrono>
#include <string>
#include <vector>

#include "image/docker_config.h"
#include "image/layer.h"
#include "image/manifest.h"
#include "image/reference.h"

namespace tessary::image {

// The environment variable that lists further registries (host[:port],
// comma-separated) that may be reached over plain HTTP.
inline constexpr const char* kInsecureRegistriesVariable = "TESSARY_INSECURE_REGISTRIES";

// The hosts TESSARY_INSECURE_REGISTRIES lists.
std::vector<std::string> InsecureRegistriesFromEnvironment();

struct RegistryOptions {
  Keychain keychain;  // the user's logins (Keychain::Load())
  Platform platform = DefaultPlatform();
  std::vector<std::string> insecureHosts = InsecureRegistriesFromEnvironment();  // besides loopback hosts
  int maxAttempts = 5;                     // per request, for transient failures
  std::chrono::milliseconds initialBackoff{250};  // doubled after each failure, at most 4 s
};

// Loads the image `ref` names. Its layers are read later through the same
// session, bound to both `ctx` (the pull's context) and the context given to
// Layer::uncompressed. Fails with kind Unauthorized (the texts say
// "authentication required" and the status, "401 Unauthorized"), NotFound
// ("not found": repository, tag, digest or platform) or Other.
Expected<Image> OpenFromRegistry(const Ctx& ctx, const Reference& ref, const RegistryOptions& options);

}  // namespace tessary::image
