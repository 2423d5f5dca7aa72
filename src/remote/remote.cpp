#include "remote/remote.h"

#include <fcntl.h>

#include "platform/budget.h"
#include "platform/fd.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "platform/url_secrets.h"
#include "platform/tempfs.h"
#include "remote/factory.h"
#include "remote/services.h"

namespace tessary::remote {
namespace {

std::string withScheme(const std::string& rest) {
  if (strings::HasPrefix(rest, "http://") || strings::HasPrefix(rest, "https://")) return rest;
  return "https://" + rest;
}

Expected<RemoteArtifactURL> parseJFrog(const std::string& rest) {
  auto u = http::ParseURL(withScheme(rest));
  if (!u) return Fail(Error::Wrap(u.error(), "invalid JFrog URL"));
  std::string path = u->path;
  if (path.empty() || path == "/") return Fail("JFrog URL must include repository and artifact path");
  if (strings::Contains(path, "/ui/repos/tree/")) {
    // A link copied from Artifactory's web interface.
    auto pieces = strings::Split(path, "/General/");
    // "/ui/repos/tree/General/libs/a.jar" splits into "/ui/repos/tree" and "libs/a.jar", giving
    // "/artifactory/libs/a.jar"; a path with no "/General/", or with a second one, is refused.
    if (pieces.size() != 2) return Fail("invalid JFrog UI URL format, expected /ui/repos/tree/General/<repo>/<path>");
    path = "/artifactory/" + pieces[1];
  }
  return RemoteArtifactURL{ServiceKind::JFrog, u->origin(), path};
}

Expected<RemoteArtifactURL> parseGeneric(const std::string& rest) {
  auto u = http::ParseURL(withScheme(rest));
  if (!u) return Fail(Error::Wrap(u.error(), "invalid remote URL"));
  // An empty path is accepted here, unlike in parseJFrog, so a bare host is a valid generic
  // reference.
  return RemoteArtifactURL{ServiceKind::Generic, u->origin(), u->path};
}

Expected<RemoteArtifactURL> parseCloudsmith(const std::string& rest) {
  auto pieces = strings::Split(rest, "/");
  if (pieces.size() < 2) return Fail("cloudsmith reference must be at least cloudsmith:<org>/<repo>");
  const std::string& org = pieces[0];
  const std::string& repo = pieces[1];
  // With just an organisation and a repository the range is empty, so path is "" and the reference
  // still parses.
  std::string path = strings::Join(std::vector<std::string>(pieces.begin() + 2, pieces.end()), "/");
  std::string serviceURL = CloudsmithDownloadBase() + "/public/" + org + "/" + repo;
  if (!path.empty() && (strings::HasPrefix(path, "maven/") || strings::Contains(repo, "maven"))) {
    serviceURL += "/maven";
    // "maven/" moves from path to serviceURL, so that it appears once: "acme/libs/maven/x/a.jar"
    // gives a URL ending in "/public/acme/libs/maven" and the path "x/a.jar".
    if (strings::HasPrefix(path, "maven/")) path = path.substr(6);
  }
  return RemoteArtifactURL{ServiceKind::Cloudsmith, serviceURL, path};
}

// OpenSSL's words for an answer that is no TLS record: what a plain HTTP
// server sends back to a TLS greeting.
constexpr std::string_view kNotTLSAnswer = "wrong version number";

Error withPlainHTTPAdvice(const Error& err) {
  return Error::WithCause(err.message() + ": the server does not speak TLS; for plain HTTP write http://", err);
}

// The scheme the reference's URL was given with; without one it means HTTPS.
bool schemeWritten(const std::string& reference) {
  auto colon = reference.find(':');
  std::string rest = colon == std::string::npos ? reference : reference.substr(colon + 1);
  return strings::HasPrefix(rest, "http://") || strings::HasPrefix(rest, "https://");
}

// Which limit a timed-out download ran into: its own (--remote-timeout), or
// the analysis' around it, when that one has passed too.
enum class TimeLimit { Download, Analysis };

// Advice for the failures a user can act on; the transport's own kind is
// trusted over words that may also appear in a URL.
Error classifyDownloadFailure(const Error& err, const std::string& serviceURL, TimeLimit ended, bool httpsAssumed) {
  // A download past its limit is told as such, whatever wrapped it.
  for (Error e = err; e; e = e.cause()) {
    if (e.find<BudgetExceeded>() && !e.cause().find<BudgetExceeded>()) return e;
  }
  const Error dns = Error::New("DNS lookup failed for " + serviceURL + ": Check URL and network connection");
  const Error refused = Error::New("connection refused to " + serviceURL + ": Service may be down or URL incorrect");
  const Error timedOut =
      Error::New("connection timed out downloading from " + serviceURL + ": Use " +
                 (ended == TimeLimit::Analysis ? "--analysis-timeout" : "--remote-timeout") + " to increase");
  if (const auto* transport = err.find<http::TransportError>()) {
    switch (transport->kind) {
      case http::TransportError::Kind::DNS: return dns;
      case http::TransportError::Kind::Refused: return refused;
      case http::TransportError::Kind::Timeout: return timedOut;
      case http::TransportError::Kind::Canceled:
      case http::TransportError::Kind::TLS:
      case http::TransportError::Kind::Other: break;
    }
  } else {
    if (err.contains("no such host")) return dns;
    if (err.contains("connection refused")) return refused;
    if (err.contains("timeout")) return timedOut;
  }
  if (err.contains("authentication failed")) return err;
  Error wrapped = Error::Wrap(err, "failed to download artifact");
  if (httpsAssumed && err.contains(kNotTLSAnswer)) return withPlainHTTPAdvice(wrapped);
  return wrapped;
}

}  // namespace

bool IsRemoteArtifactReference(const std::string& input) {
  return strings::HasPrefix(input, "jfrog:") || strings::HasPrefix(input, "cloudsmith:") ||
         strings::HasPrefix(input, "remote:");
}

Expected<RemoteArtifactURL> ParseRemoteArtifactURL(const std::string& reference) {
  // The cut lengths must match the prefixes, 6, 11 and 7 characters, and the prefixes must match
  // those in IsRemoteArtifactReference.
  if (strings::HasPrefix(reference, "jfrog:")) return parseJFrog(reference.substr(6));
  if (strings::HasPrefix(reference, "cloudsmith:")) return parseCloudsmith(reference.substr(11));
  if (strings::HasPrefix(reference, "remote:")) return parseGeneric(reference.substr(7));
  return Fail(
      "invalid remote URL format. Expected: remote:example.com/path/to/artifact.jar, "
      "jfrog:mycompany.jfrog.io/artifactory/repo/path.jar, or cloudsmith:org/repo/path.jar");
}

Expected<FetchedArtifact> FetchArtifact(const Ctx& ctx, const std::string& reference, const Diagnostics& diagnostics,
                                        Duration timeout, uint64_t maxBytes) {
  auto fetcher = CreateFetcher(reference, timeout, maxBytes);
  if (!fetcher) return Fail(Error::Wrap(fetcher.error(), "failed to create artifact fetcher"));
  const auto& f = **fetcher;
  diagnostics.verbose("Analyzing remote artifact from " + std::string(ServiceName(f.GetService())) +
                      ", reference: " + RedactReference(reference) + "\n");
  diagnostics.verbose("Service URL: " + f.GetServiceURL() + "\n");
  diagnostics.verbose("Artifact path: " + MaskURLSecrets(f.GetArtifactPath()) + "\n");

  auto dir = TempDir::Create("remote-artifact-*");
  if (!dir) return Fail(Error::Wrap(dir.error(), "failed to create temp file for remote artifact"));
  // Named by the path alone: a Cloudsmith path keeps its query, which may
  // hold a signature and is no part of the artifact's name.
  const std::string file = dir->path() + "/" + FileNameOf(ReferenceWithoutQuery(f.GetArtifactPath()), "artifact");
  {
    auto created = OpenFile(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!created) return Fail(Error::Wrap(created.error(), "failed to create temp file for remote artifact"));
    if (auto closed = created->close(file); !closed)
      return Fail(Error::Wrap(closed.error(), "failed to close temp file"));
  }

  if (auto st = (*fetcher)->Fetch(ctx, file, diagnostics); !st) {
    dir->remove();
    diagnostics.verbose("Download failed with error: " + st.error().message() + "\n");
    const bool analysisEnded = ctx.err().is(DeadlineExceeded());
    return Fail(classifyDownloadFailure(st.error(), f.GetServiceURL(),
                                        analysisEnded ? TimeLimit::Analysis : TimeLimit::Download,
                                        f.GetService() != ServiceKind::Cloudsmith && !schemeWritten(reference)));
  }
  diagnostics.verbose("Successfully downloaded artifact to " + file + "\n");
  return FetchedArtifact{std::move(*dir), file, reference};
}

std::string RedactReference(const std::string& reference) {
  for (std::string_view prefix : {"remote:", "jfrog:"}) {
    if (!strings::HasPrefix(reference, std::string(prefix))) continue;
    std::string rest = reference.substr(prefix.size());
    if (strings::Contains(rest, "://")) return std::string(prefix) + MaskURLSecrets(http::RedactURL(rest));
    // Without a scheme the reference means HTTPS, and so does its redaction.
    const std::string scheme = "https://";
    return std::string(prefix) + MaskURLSecrets(http::RedactURL(scheme + rest).substr(scheme.size()));
  }
  // A Cloudsmith path has no user information, but its query is sent.
  if (strings::HasPrefix(reference, "cloudsmith:")) return MaskURLSecrets(reference);
  return reference;
}

Error WithPlainHTTPAdvice(const Error& err, const std::string& reference) {
  if (strings::HasPrefix(reference, "cloudsmith:") || schemeWritten(reference) || !err.contains(kNotTLSAnswer))
    return err;
  return withPlainHTTPAdvice(err);
}

std::string ReferenceWithoutQuery(const std::string& reference) {
  // Without "?" or "#" find_first_of gives npos, and substr then returns the whole reference.
  return reference.substr(0, reference.find_first_of("?#"));
}

}  // namespace tessary::remote
