#pragma once
// What JFrog and Cloudsmith requests share, whether they download one
// artifact or list a repository: the API key from the environment, the header
// that carries it, and Cloudsmith's base URLs.

#include <string>

#include "platform/http.h"
#include "remote/service.h"

namespace tessary::remote {

// The API key for a service: ARTIFACT_API_KEY for any service, else
// JFROG_API_KEY for JFrog and CLOUDSMITH_API_KEY for Cloudsmith; "" when none.
std::string GetAPIKey(ServiceKind service);

// Puts `key` into the header the service reads: "Authorization: Bearer" for
// JFrog, "X-Api-Key" for Cloudsmith. Nothing for an empty key or a plain server.
void SetAPIKeyHeader(http::Request& req, ServiceKind service, const std::string& key);

// Cloudsmith's download host and API host as base URLs (scheme, host, no
// trailing "/"); the settings may name a mirror, with or without a scheme.
std::string CloudsmithDownloadBase();
std::string CloudsmithAPIBase();

}  // namespace tessary::remote
