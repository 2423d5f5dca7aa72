#pragma once
// Maven coordinates of Java archives: the record, the cleaning rules, the
// group ids inferred from well-known artifact names, and the coordinates that
// file names, repository paths and download URLs spell out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::java {

struct MavenCoordinates {
  std::string GroupID;
  std::string ArtifactID;
  std::string Version;

  // "group:artifact:version".
  std::string String() const { return GroupID + ":" + ArtifactID + ":" + Version; }
  bool complete() const { return !GroupID.empty() && !ArtifactID.empty() && !Version.empty(); }
  bool operator==(const MavenCoordinates&) const = default;
};

// For each coordinate, the name of the source that supplied it
// ("pom.properties", "pom.xml", "MANIFEST.MF", "filename"), or empty.
struct CoordinateSource {
  std::string GroupID;
  std::string ArtifactID;
  std::string Version;
};

// Verbose lines gathered while working, to be printed by whoever owns the
// output (nothing is gathered when `enabled` is false).
class Transcript {
public:
  explicit Transcript(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  void add(std::string line) {
    if (enabled_) lines_.push_back(std::move(line));
  }
  const std::vector<std::string>& lines() const { return lines_; }

private:
  bool enabled_;
  std::vector<std::string> lines_;
};

// Trimmed and reduced to the characters Maven allows in each coordinate; the
// Apache foundation names become "org.apache" and "org.spring.framework"
// becomes "org.springframework".
std::string sanitizeGroupID(std::string_view value);
std::string sanitizeArtifactID(std::string_view value);
std::string sanitizeVersion(std::string_view value);
MavenCoordinates sanitizeCoordinates(const MavenCoordinates& c);

// The group of a well-known artifact family, or nothing.
std::optional<std::string> wellKnownGroupID(std::string_view artifactId);
// The group id guessed for an artifact id: well-known families, a few more
// prefixes, "org.<first word>" of a compound name, else "unknown".
std::string inferGroupID(std::string_view artifactId, Transcript& log);

// Artifact id and version from a file name "<artifact>-<version>.jar"; the
// group is inferred. Nothing when the name carries no version.
std::optional<MavenCoordinates> coordinatesFromFilename(std::string_view fileName, Transcript& log);

// Whether a file name looks like "<artifact>-<version>.(jar|war|ear)".
bool looksLikeMavenArtifact(std::string_view fileName);

// Coordinates from a repository path "<group dirs>/<artifact>/<version>/<file>".
std::optional<MavenCoordinates> parseMavenURLPath(std::string_view path);

// Coordinates of a file inside a Maven repository laid out under `root`; only
// when the file name starts with "<artifact>-<version>".
std::optional<MavenCoordinates> extractCoordinatesFromMavenPath(std::string_view filePath, std::string_view root);

}  // namespace tessary::java
