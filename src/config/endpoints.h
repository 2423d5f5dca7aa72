#pragma once
// The outside endpoints tessary knows, in one place. The vendor's own hosts
// are placeholders under the reserved domain "orvane.example"; public services
// keep their real hosts. Each value can be overridden by the environment
// variable named beside it (for self-hosted mirrors and for tests).

#include <string>

namespace tessary::endpoints {

// TESSARY_ECOSYSTEMS_URL: base URL of the vendor's package repository.
std::string DefaultEcosystemsURL();
// TESSARY_JAVA_CERT_IDENTITY: certificate identity expected on Java signatures.
std::string JavaCertificateIdentity();
// TESSARY_PYTHON_CERT_IDENTITY: certificate identity expected on Python provenance.
std::string PythonCertificateIdentity();
// TESSARY_OIDC_ISSUER: OIDC issuer expected on vendor certificates.
std::string OIDCIssuer();
// TESSARY_REGISTRY_HOST: the vendor's container registry (also an SBOM indicator).
std::string VendorRegistryHost();
// TESSARY_CLOUDSMITH_API_URL / TESSARY_CLOUDSMITH_DOWNLOAD_URL.
std::string CloudsmithAPIURL();
std::string CloudsmithDownloadURL();

// Registry markers that make an image reference need the vendor's credentials.
std::string DockerHubHost();    // "docker.io"
std::string GoogleRegistryHost();  // "gcr.io"
std::string ECRHostInfix();     // ".dkr.ecr."

// Addresses named in messages and help texts.
std::string OrvcliInstallGuideURL();
std::string OrvcliWebPageURL();
std::string MavenCentralHost();  // "repo1.maven.org"

}  // namespace tessary::endpoints
