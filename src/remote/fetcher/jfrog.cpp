#include "remote/fetcher/jfrog.h"

namespace tessary::remote::fetcher {

Error JFrogFetcher::Fetch(const Ctx& ctx, const std::string& destPath, bool verbose) {
  const std::string url = joinedURL();
  auto req = http::NewRequest("GET", url);
  if (!req) return Error::Wrap(req.error(), "failed to create request");
  req->setHeader("User-Agent", kUserAgent);
  req->setHeader("Accept", "*/*");

  const std::string key = GetAPIKey(ServiceKind::JFrog);
  if (verbose) {
    if (!key.empty()) printLine("Using API key for JFrog authentication (length: " + std::to_string(key.size()) + ")\n");
    else printLine("No API key found for JFrog authentication\n");
  }
  if (!key.empty()) {
    req->setHeader("Authorization", "Bearer " + key);
    if (verbose) printLine("Using API key for JFrog authentication with Bearer token\n");
  } else if (verbose) {
    printLine("No authentication credentials provided for JFrog\n");
  }
  if (verbose) {
    printLine("Downloading artifact from " + url + "\n");
    printRequestHeaders("JFrog request headers:", *req);
  }

  Ctx requestCtx = requestContext(ctx);
  CancelGuard cancelAtEnd(requestCtx);
  http::Client client(Timeout);
  return DownloadFile(requestCtx, client, *req, destPath, verbose, ServiceKind::JFrog);
}

}  // namespace tessary::remote::fetcher
