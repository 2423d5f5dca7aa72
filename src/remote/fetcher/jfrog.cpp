#include "remote/fetcher/jfrog.h"

#include "platform/utf8.h"

namespace tessary::remote::fetcher {

Status JFrogFetcher::Fetch(const Ctx& ctx, const std::string& destPath, const Diagnostics& diagnostics) {
  const std::string url = joinedURL();
  auto req = http::NewRequest("GET", url);
  if (!req) return Fail(Error::Wrap(req.error(), "failed to create request"));
  req->setHeader("User-Agent", kUserAgent);
  req->setHeader("Accept", "*/*");

  const std::string key = GetAPIKey(ServiceKind::JFrog);
  if (!key.empty()) {
    diagnostics.verbose("Using API key for JFrog authentication (length: " + std::to_string(utf8::CharacterCount(key)) + ")\n");
    SetAPIKeyHeader(*req, ServiceKind::JFrog, key);
    diagnostics.verbose("Using API key for JFrog authentication with Bearer token\n");
  } else {
    diagnostics.verbose("No API key found for JFrog authentication\n");
    diagnostics.verbose("No authentication credentials provided for JFrog\n");
  }
  diagnostics.verbose("Downloading artifact from " + url + "\n");
  printRequestHeaders(diagnostics, "JFrog request headers:", *req);

  Ctx requestCtx = requestContext(ctx);
  CancelGuard cancelAtEnd(requestCtx);
  http::Client client(Timeout);
  return DownloadFile(requestCtx, client, *req, destPath, diagnostics, ServiceKind::JFrog, MaxBytes);
}

}  // namespace tessary::remote::fetcher
