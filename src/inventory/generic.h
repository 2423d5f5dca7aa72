#pragma once
// Plain HTTP directories: a Maven-layout folder (its maven-metadata.xml, else
// its HTML listing) or a Python package folder (its HTML listing). Internal
// to the inventory folder; exposed for tests.

#include <optional>
#include <string>
#include <vector>

#include "inventory/generator.h"

namespace tessary::inventory {

// The elements of a maven-metadata.xml the generator reads.
struct MavenMetadata {
  std::string groupId, artifactId, version;
  std::string latest, release;       // under <versioning>
  std::vector<std::string> versions;  // <versioning><versions><version>...
};

// Reads a metadata document (its root may have any name). Entities beyond
// XML's five and character references are never expanded; a DOCTYPE is skipped.
Expected<MavenMetadata> ParseMavenMetadata(std::string_view xml);

// The one record a metadata document gives (the first non-empty of version,
// release, latest and the first listed version), or none without groupId,
// artifactId or any version.
std::optional<Record> extractArtifactFromMetadata(const MavenMetadata& metadata);

// The Java records of an HTML listing of the folder at `path`: every link to
// a ".jar" but checksums and metadata, named <artifactId>-<version>.jar; the
// group is the folder's elements but the last two.
Records JavaRecordsFromListing(const std::string& html, const std::string& path);

// The link targets of wheels, then of source archives, in document order.
std::vector<std::string> PythonLinksFromListing(const std::string& html);

}  // namespace tessary::inventory
