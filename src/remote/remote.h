#pragma once
// Remote artifact references: "remote:<url>", "jfrog:<url>",
// "cloudsmith:<org>/<repo>[/<path>]". They are parsed into a service kind, a
// service URL and an artifact path, and downloaded into a temporary file
// that the download owns.

#include <string>

#include "platform/context.h"
#include "platform/diagnostics.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "remote/service.h"
#include "platform/tempfs.h"

namespace tessary::remote {

// The input starts with "jfrog:", "cloudsmith:" or "remote:".
bool IsRemoteArtifactReference(const std::string& input);

struct RemoteArtifactURL {
  ServiceKind service = ServiceKind::Generic;
  std::string serviceURL;  // scheme://host[:port], or Cloudsmith's repository URL
  std::string path;        // the artifact's path in it (decoded)
};

// Parses a reference. A reference without "http://" or "https://" is taken as
// HTTPS; a JFrog web-interface link is turned into its /artifactory/ path.
Expected<RemoteArtifactURL> ParseRemoteArtifactURL(const std::string& reference);

// The part of a reference that names the artifact: the reference without a
// URL's query or fragment (a pre-signed link ends in "?X-Amz-Signature=…").
std::string ReferenceWithoutQuery(const std::string& reference);

// The reference as it may be shown (reports, errors, verbose lines,
// progress): a password in a remote: or jfrog: URL's user information is
// replaced by "xxxxx" ("remote:http://user:xxxxx@host/c.jar"), and so is the
// value of every query or fragment parameter of a remote reference whose
// name looks secret (signatures, tokens, keys, credentials, passwords:
// "?X-Amz-Signature=xxxxx&v=1"); any other input comes back as it is.
std::string RedactReference(const std::string& reference);

// `err` followed by what to do when a server answered the TLS greeting as a
// plain HTTP server and `reference` named no scheme (which means HTTPS): "…
// wrong version number: the server does not speak TLS; for plain HTTP write
// http://". Otherwise `err` as it is.
Error WithPlainHTTPAdvice(const Error& err, const std::string& reference);

// A download. It owns its temporary directory, which holds the downloaded
// file alone, and removes both when it goes away (or on dir.remove()).
struct FetchedArtifact {
  TempDir dir;                    // "remote-artifact-*"
  std::string file;               // the downloaded bytes, under the name the URL gives them
  std::string originalReference;  // the reference as the user gave it

  const std::string& path() const { return file; }
};

// Downloads the referenced artifact into a new temporary directory named
// "remote-artifact-*", as the file named by the last element of the
// artifact's path ("my-tool-2.0.jar"; "artifact" when that gives no usable
// name), so that what is asked of it is asked of its own name. A time limit
// of zero or less means no limit. DNS failures, refused connections and
// time-outs are reported with advice; on any error nothing is left behind.
// A download past `maxBytes` (0: no limit) fails with the limit's own error.
Expected<FetchedArtifact> FetchArtifact(const Ctx& ctx, const std::string& reference, const Diagnostics& diagnostics,
                                        Duration timeout, uint64_t maxBytes = 0);

}  // namespace tessary::remote
