#pragma once
// Remote artifact references: "remote:<url>", "jfrog:<url>",
// "cloudsmith:<org>/<repo>/<path>".

#include <string>

#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"

namespace tessary::remote {

// The input starts with "jfrog:", "cloudsmith:" or "remote:".
bool IsRemoteArtifactReference(const std::string& input);

struct FetchedArtifact {
  std::string path;               // temporary file holding the download; the caller removes it
  std::string originalReference;  // the reference as the user gave it
};

// Downloads the referenced artifact into a temporary file.
Expected<FetchedArtifact> FetchArtifact(const Ctx& ctx, const std::string& reference, bool verbose,
                                        Duration timeout);

}  // namespace tessary::remote
