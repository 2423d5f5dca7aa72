/*
 * Looks up the API key for a service, puts it into the right header and turns the configured
 * Cloudsmith addresses into base URLs that others can append to.
 */
#include "remote/services.h"

#include "config/endpoints.h"
#include "platform/environment.h"
#include "platform/strings.h"

namespace tessary::remote {
namespace {

std::string asBaseURL(std::string base) {
  if (base.find("://") == std::string::npos) base = "https://" + base;
  while (strings::HasSuffix(base, "/")) base.pop_back();
  return base;
}

}  // namespace

std::string GetAPIKey(ServiceKind service) {
  // An empty value counts as unset, so the lookup goes on to the service's own variable.
  if (auto key = environment::Get("ARTIFACT_API_KEY"); !key.empty()) return key;
  switch (service) {
    case ServiceKind::JFrog: return environment::Get("JFROG_API_KEY");
    case ServiceKind::Cloudsmith: return environment::Get("CLOUDSMITH_API_KEY");
    case ServiceKind::Generic: return "";
  }
  return "";
}

void SetAPIKeyHeader(http::Request& req, ServiceKind service, const std::string& key) {
  if (key.empty()) return;
  switch (service) {
    case ServiceKind::JFrog: req.setHeader("Authorization", "Bearer " + key); return;
    case ServiceKind::Cloudsmith: req.setHeader("X-Api-Key", key); return;
    case ServiceKind::Generic: return;  // a plain server never gets credentials
  }
}

std::string CloudsmithDownloadBase() { return asBaseURL(endpoints::CloudsmithDownloadURL()); }
std::string CloudsmithAPIBase() { return asBaseURL(endpoints::CloudsmithAPIURL()); }

}  // namespace tessary::remote
