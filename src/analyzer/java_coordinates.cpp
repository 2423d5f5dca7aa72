// Maven coordinates for the Java ladder: read from the archive (once per
// ladder, its verbose lines repeated at every step that asks), from the URL a
// download came from, and recorded in a result.

#include "analyzer/java_ladder.h"
#include "java/local_repository.h"
#include "platform/strings.h"

namespace tessary::analyzer {

java::CoordinatesOutcome JavaLadder::extractMavenCoordinates() {
  if (!extraction_) {
    // Read already when the archive was unpacked, with the same lines.
    Extraction ahead;
    if (a_.takeLookaheadCoordinates(path_, ahead.outcome, ahead.lines, ahead.digest)) {
      if (!ahead.digest.empty()) localDigest_ = ahead.digest;
      extraction_ = std::move(ahead);
    }
  }
  if (!extraction_) {
    java::Transcript log(a_.diagnostics()->isVerbose());
    auto outcome = java::ExtractMavenCoordinates(path_, a_.localMavenRepository(), log);
    extraction_ = Extraction{std::move(outcome), log.lines(), {}};
  }
  for (const auto& line : extraction_->lines) a_.verbosePrint(line);
  return extraction_->outcome;
}

Expected<std::optional<MavenCoordinates>> JavaLadder::extractMavenCoordinatesFromURL() {
  if (!strings::Contains(path_, "remote-artifact-")) return Fail("not a remote artifact");
  ArtifactMetadata m = a_.metadataSnapshot();
  // A non-empty MavenURLPath settles the answer. When it does not parse, the unset value goes back
  // without an error, and OriginalURL is not tried.
  if (!m.MavenURLPath.empty()) {
    auto c = java::parseMavenURLPath(m.MavenURLPath);
    if (c) a_.verbosePrintf("Extracted coordinates from URL path: {}\n", c->String());
    return c;
  }
  if (strings::Contains(m.OriginalURL, "maven2")) {
    auto parts = strings::Split(m.OriginalURL, "/maven2/");
    // Just one "/maven2/" is accepted: "host/maven2/org/x/1.0/x-1.0.jar" gives two parts, the
    // second being the repository path. A second occurrence would give three parts and end in the
    // failure below.
    if (parts.size() == 2) {
      auto c = java::parseMavenURLPath(parts[1]);
      if (c) a_.verbosePrintf("Extracted coordinates from URL: {}\n", c->String());
      return c;
    }
  }
  return Fail("could not extract coordinates from URL");
}

void JavaLadder::enhanceResultWithMavenCoordinates(Result& result, const MavenCoordinates& given) {
  // The caller's coordinates are the fallback; for a remote artifact, those parsed from
  // MavenURLPath replace them.
  MavenCoordinates c = given;
  if (strings::Contains(path_, "remote-artifact-")) {
    ArtifactMetadata m = a_.metadataSnapshot();
    if (!m.MavenURLPath.empty()) {
      if (auto fromURL = java::parseMavenURLPath(m.MavenURLPath)) {
        c = *fromURL;
        a_.verbosePrintf("Using Maven coordinates from URL path for result: {}\n", c.String());
      }
    }
  }
  // Details grows while Coordinates is overwritten, so a second call on the same result would add
  // a second line.
  result.Details += "\nMaven artifact: " + c.String();
  result.Coordinates = c.String();
}

}  // namespace tessary::analyzer
