/*
 * Downloads one artifact over HTTP GET into destPath and turns the outcome into a Status. The URL
 * comes from joinedURL, the optional key is put on the request before its headers are logged, and
 * SaveOkBody sends it and writes the body. Its result is then checked in a fixed order: no
 * response, a status other than 200, then trouble with the local file.
 */
#include "remote/fetcher/cloudsmith.h"

#include "platform/url_secrets.h"
#include "platform/utf8.h"
#include "remote/save_body.h"

namespace tessary::remote::fetcher {

Status CloudsmithFetcher::Fetch(const Ctx& ctx, const std::string& destPath, const Diagnostics& diagnostics) {
  const std::string url = joinedURL();
  diagnostics.verbose("Downloading Cloudsmith artifact from: " + MaskURLSecrets(url) + "\n");
  auto req = http::NewRequest("GET", url);
  if (!req) return Fail(Error::Wrap(req.error(), "failed to create request"));
  req->setHeader("User-Agent", kUserAgent);
  req->setHeader("Accept", "*/*");

  // An empty key is no error: the request goes out without credentials, and a repository that
  // needs them answers through the status cases below. Only the key's character count is logged,
  // never the key.
  const std::string key = GetAPIKey(ServiceKind::Cloudsmith);
  if (!key.empty()) {
    diagnostics.verbose("Using API key for Cloudsmith authentication (length: " + std::to_string(utf8::CharacterCount(key)) + ")\n");
    SetAPIKeyHeader(*req, ServiceKind::Cloudsmith, key);
    diagnostics.verbose("Using API key for Cloudsmith authentication with X-Api-Key header\n");
  } else {
    diagnostics.verbose("No API key found for Cloudsmith authentication\n");
    diagnostics.verbose("No authentication credentials provided for Cloudsmith\n");
  }
  printRequestHeaders(diagnostics, "Cloudsmith request headers:", *req);

  Ctx requestCtx = requestContext(ctx);
  // Cancels the derived context on every return below, so no early exit leaves it pending.
  CancelGuard cancelAtEnd(requestCtx);
  http::Client client(Timeout);
  auto saved = SaveOkBody(requestCtx, client, *req, destPath, MaxBytes);
  if (!saved) return Fail(Error::Wrap(saved.error(), "failed to download Cloudsmith artifact"));
  const http::Response& resp = saved->response;

  // The status is tested before createError and bodyError, so a 404 is reported as a missing
  // artifact and not as a file problem. Only 200 passes; a 204 or 206 ends in the default case.
  if (resp.statusCode != 200) {
    printResponseHeaders(diagnostics, resp);
    switch (resp.statusCode) {
      case 401: return Fail(Error::New("authentication failed for Cloudsmith: Set CLOUDSMITH_API_KEY environment variable"));
      case 403: return Fail(Error::New("access denied to Cloudsmith repository: Verify API key permissions"));
      case 404: return Fail(Error::New("artifact not found in Cloudsmith repository: Check the URL and artifact path"));
      default: return Fail(Error::New("failed to download Cloudsmith artifact, status: " + resp.status));
    }
  }
  if (saved->createError) return Fail(Error::Wrap(saved->createError, "failed to create destination file"));
  if (resp.bodyError) return Fail(Error::Wrap(resp.bodyError, "failed to write Cloudsmith artifact to file"));
  if (saved->closeError) diagnostics.warn("Failed to close destination file: " + saved->closeError.message() + "\n");
  diagnostics.verbose("Successfully downloaded Cloudsmith artifact to " + destPath + "\n");
  return {};
}

}  // namespace tessary::remote::fetcher
