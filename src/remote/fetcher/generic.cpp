#include "remote/fetcher/generic.h"

namespace tessary::remote::fetcher {

Status GenericFetcher::Fetch(const Ctx& ctx, const std::string& destPath, const Diagnostics& diagnostics) {
  const std::string url = RepoURL + Path;
  diagnostics.verbose("Downloading artifact from " + url + "\n");
  auto req = http::NewRequest("GET", url);
  if (!req) return Fail(Error::Wrap(req.error(), "failed to create request"));
  req->setHeader("User-Agent", kUserAgent);
  req->setHeader("Accept", "*/*");

  Ctx requestCtx = requestContext(ctx);
  CancelGuard cancelAtEnd(requestCtx);
  http::Client client(Timeout);
  return DownloadFile(requestCtx, client, *req, destPath, diagnostics, ServiceKind::Generic, MaxBytes);
}

}  // namespace tessary::remote::fetcher
