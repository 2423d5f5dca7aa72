// Image references with Docker's rules and remote artifact references: a
// value or an error, and what parses prints back to a reference that parses
// to the same value.
#include <string>

#include "../support.h"
#include "image/reference.h"
#include "remote/remote.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(tessary::fuzz::AsText(data, size));

  // The value is taken through str() and parsed again, and all four fields must match: registry,
  // repository, tag and digest.
  if (auto ref = tessary::image::ParseReference(text)) {
    Check(!ref->registry.empty() && !ref->repository.empty(), "a reference without registry or repository");
    // The digest is optional, so an empty one passes; one that is present must be valid.
    Check(ref->digest.empty() || tessary::image::IsValidDigest(ref->digest), "an invalid digest was accepted");
    auto again = tessary::image::ParseReference(ref->str());
    // Check aborts on failure, so the comparison below can dereference again.
    Check(again.has_value(), "a parsed reference does not parse back");
    Check(again->registry == ref->registry && again->repository == ref->repository && again->tag == ref->tag &&
              again->digest == ref->digest,
          "a parsed reference parses back to another");
    (void)ref->familiar();
    (void)ref->apiHost();
    (void)ref->credentialKey();
  }

  // The URL parser sees only text the predicate accepts, the same order the analyzer uses.
  if (tessary::remote::IsRemoteArtifactReference(text)) {
    if (auto url = tessary::remote::ParseRemoteArtifactURL(text)) {
      // An empty service URL is allowed too.
      Check(url->serviceURL.find("://") != std::string::npos || url->serviceURL.empty(),
            "a service URL without a scheme");
    } else {
      Check(!url.error().message().empty(), "an error without a text");
    }
  }
  // Runs on any text, remote or not; with no query to remove, an equal size is fine.
  std::string bare = tessary::remote::ReferenceWithoutQuery(text);
  Check(bare.size() <= text.size(), "a reference grew when its query was removed");
  return 0;
}
