/*
 * Shared steps for the artifact fetchers: deriving the request's context, joining its URL, logging
 * headers with credentials hidden, and a general download. DownloadFile takes a finished request,
 * lets SaveOkBody send and store it, and maps the result to a Status. The header printers do
 * nothing unless diagnostics are verbose.
 */
#include <set>

#include "platform/strings.h"
#include "platform/url_secrets.h"
#include "remote/fetcher/interface.h"
#include "remote/save_body.h"

namespace tessary::remote::fetcher {

// A Timeout of zero or less sets no deadline of its own, but the result is still a cancellable
// child, so callers can cancel it the same way in both cases.
Ctx BaseArtifactFetcher::requestContext(const Ctx& ctx) const {
  return Timeout > Duration::zero() ? ctx.withTimeout(Timeout) : ctx.withCancel();
}

// Puts one slash at the seam: "repo" and "a.jar", "repo/" and "a.jar", or "repo/" and "/a.jar" all
// give "repo/a.jar". Only one slash is dropped, so further ones stay, and an empty Path after
// "repo" gives "repo/".
std::string BaseArtifactFetcher::joinedURL() const {
  bool repoSlash = strings::HasSuffix(RepoURL, "/");
  bool pathSlash = strings::HasPrefix(Path, "/");
  if (!repoSlash && !pathSlash) return RepoURL + "/" + Path;
  if (repoSlash && pathSlash) return RepoURL + Path.substr(1);
  return RepoURL + Path;
}

void printRequestHeaders(const Diagnostics& diagnostics, const std::string& title, const http::Request& req) {
  if (!diagnostics.isVerbose()) return;
  diagnostics.verbose(title + "\n");
  for (const auto& h : req.headers)
    diagnostics.verbose("  " + h.name + ": " + (http::IsCredentialHeader(h.name) ? kRedacted : h.value) + "\n");
}

void printResponseHeaders(const Diagnostics& diagnostics, const http::Response& resp) {
  if (!diagnostics.isVerbose()) return;
  diagnostics.verbose("HTTP response status: " + resp.status + "\n");
  diagnostics.verbose("Response headers:\n");
  std::set<std::string> seen;
  for (const auto& h : resp.headers) {
    if (!seen.insert(h.name).second) continue;  // first value of each
    // Set-Cookie is named here in addition to what IsCredentialHeader matches, since its value can
    // carry a session. Values not redacted outright still pass through MaskURLSecrets.
    bool secret = http::IsCredentialHeader(h.name) || h.name == "Set-Cookie";
    // A redirect's Location may be a pre-signed link.
    diagnostics.verbose("  " + h.name + ": " + (secret ? std::string(kRedacted) : MaskURLSecrets(h.value)) + "\n");
  }
}

// The context and client come from the caller, so any time limit must already be set on them. The
// service changes only the wording of a 401 error.
Status DownloadFile(const Ctx& ctx, const http::Client& client, const http::Request& req, const std::string& destPath,
                   const Diagnostics& diagnostics, ServiceKind service, uint64_t maxBytes) {
  auto saved = SaveOkBody(ctx, client, req, destPath, maxBytes);
  if (!saved) return Fail(Error::Wrap(saved.error(), "failed to download artifact"));
  const http::Response& resp = saved->response;

  if (resp.statusCode == 200) {
    if (saved->createError) return Fail(Error::Wrap(saved->createError, "failed to create destination file"));
    if (resp.bodyError) return Fail(Error::Wrap(resp.bodyError, "failed to write artifact to file"));
    // A failed close is only a warning, and the download still counts as a success; a create or
    // body error above ends the call first.
    if (saved->closeError) diagnostics.warn("Failed to close destination file: " + saved->closeError.message() + "\n");
    diagnostics.verbose("Successfully downloaded artifact to " + destPath + "\n");
    return {};
  }

  printResponseHeaders(diagnostics, resp);
  switch (resp.statusCode) {
    case 401:
      if (service == ServiceKind::JFrog) return Fail(Error::New("authentication failed for JFrog: Set JFROG_API_KEY environment variable"));
      return Fail(Error::New("authentication failed (401 Unauthorized): Check API credentials"));
    case 403:
      return Fail(Error::New("access denied (403 Forbidden): Verify API key permissions for the repository"));
    case 404:
      return Fail(Error::New("artifact not found (404): Check the URL and artifact path"));
    default:
      return Fail(Error::New("failed to download artifact, status: " + resp.status));
  }
}

}  // namespace tessary::remote::fetcher
