#pragma once
// Fetchers download one remote artifact: a plain HTTP server ("generic"),
// JFrog Artifactory ("jfrog") or Cloudsmith ("cloudsmith").

#include <string>

#include "platform/context.h"
#include "platform/diagnostics.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/http.h"
#include "remote/service.h"
#include "remote/services.h"

namespace tessary::remote::fetcher {

class ArtifactFetcher {
public:
  virtual ~ArtifactFetcher() = default;
  // Downloads the artifact into `destPath`, creating or truncating it.
  virtual Status Fetch(const Ctx& ctx, const std::string& destPath, const Diagnostics& diagnostics) = 0;
  virtual std::string GetArtifactPath() const = 0;
  virtual ServiceKind GetService() const = 0;
  virtual std::string GetServiceURL() const = 0;
};

// What every fetcher holds. A Timeout of zero or less means no time limit.
class BaseArtifactFetcher : public ArtifactFetcher {
public:
  BaseArtifactFetcher(ServiceKind service, std::string repoURL, std::string path, Duration timeout)
      : Service(service), RepoURL(std::move(repoURL)), Path(std::move(path)), Timeout(timeout) {}

  std::string GetArtifactPath() const override { return Path; }
  ServiceKind GetService() const override { return Service; }
  std::string GetServiceURL() const override { return RepoURL; }

  ServiceKind Service;
  std::string RepoURL;
  std::string Path;
  Duration Timeout{};
  uint64_t MaxBytes = 0;  // the largest body saved; 0: no limit

protected:
  // The request context and HTTP client of one download, both limited by Timeout.
  Ctx requestContext(const Ctx& ctx) const;
  // RepoURL and Path joined with exactly one "/".
  std::string joinedURL() const;
};

// Headers every fetcher sends.
inline constexpr const char* kUserAgent = "tessary-analyzer/1.0";

using remote::GetAPIKey;

// Sends `req` and saves a 200 answer's body into `destPath`; any other status
// is an error with advice (401 names JFROG_API_KEY for JFrog).
// A body past `maxBytes` (0: no limit) fails with a BudgetError.
Status DownloadFile(const Ctx& ctx, const http::Client& client, const http::Request& req, const std::string& destPath,
                   const Diagnostics& diagnostics, ServiceKind service, uint64_t maxBytes = 0);

// Verbose header listings shared by the fetchers; they mask credentials.
inline constexpr const char* kRedacted = "[REDACTED]";
void printRequestHeaders(const Diagnostics& diagnostics, const std::string& title, const http::Request& req);
void printResponseHeaders(const Diagnostics& diagnostics, const http::Response& resp);

}  // namespace tessary::remote::fetcher
