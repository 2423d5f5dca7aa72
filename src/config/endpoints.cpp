/*
 * Supplies the outside endpoints, computed anew on each call: some let a non-empty TESSARY_
 * variable replace the built-in value, the others are fixed text.
 */
#include "config/endpoints.h"

#include "platform/environment.h"

namespace tessary::endpoints {
namespace {

// An empty variable counts as unset, so an endpoint cannot be blanked out this way. The text is
// returned as written, without trimming or checking, so a trailing slash stays.
std::string fromEnv(const char* name, const char* fallback) {
  std::string v = environment::Get(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

std::string DefaultEcosystemsURL() { return fromEnv("TESSARY_ECOSYSTEMS_URL", "https://rerur.orvane.example"); }
std::string JavaCertificateIdentity() {
  return fromEnv("TESSARY_JAVA_CERT_IDENTITY", "https://issuer.orvane.example/identities/java-release");
}
std::string PythonCertificateIdentity() {
  return fromEnv("TESSARY_PYTHON_CERT_IDENTITY", "https://issuer.orvane.example/identities/python-release");
}
std::string OIDCIssuer() { return fromEnv("TESSARY_OIDC_ISSUER", "https://issuer.orvane.example/"); }
std::string VendorRegistryHost() { return fromEnv("TESSARY_REGISTRY_HOST", "registry.orvane.example"); }
std::string CloudsmithAPIURL() { return fromEnv("TESSARY_CLOUDSMITH_API_URL", "https://api.cloudsmith.io"); }
std::string CloudsmithDownloadURL() { return fromEnv("TESSARY_CLOUDSMITH_DOWNLOAD_URL", "https://dl.cloudsmith.io"); }

// These markers and the addresses below do not consult the environment. The ECR one is an infix
// because the account stands before it in the host name and the region after it.
std::string DockerHubHost() { return "docker.io"; }
std::string GoogleRegistryHost() { return "gcr.io"; }
std::string ECRHostInfix() { return ".dkr.ecr."; }

std::string OrvcliInstallGuideURL() { return "https://docs.orvane.example/orvcli/install"; }
std::string OrvcliWebPageURL() { return "https://orvane.example/orvcli"; }
std::string MavenCentralHost() { return "repo1.maven.org"; }

}  // namespace tessary::endpoints
