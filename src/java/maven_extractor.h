#pragma once
// Maven coordinates of a JAR, WAR or EAR, read from the open archive (nothing
// is extracted): pom.properties, then pom.xml, then MANIFEST.MF, then the file
// name; each coordinate comes from the first source that has it. When they
// stay incomplete the local Maven repository is asked.

#include <optional>
#include <string>
#include <vector>

#include "java/coordinates.h"
#include "platform/error.h"

namespace tessary::archive {
class ZipArchive;
}

namespace tessary::java {

class LocalRepositoryIndex;

inline constexpr size_t kMaxPomXMLBytes = 10u << 20;   // read at most this much of a pom.xml
inline constexpr size_t kMaxMetadataLine = 64u << 10;  // longest pom.properties / manifest line

// What the four sources inside one archive gave.
struct ArchiveCoordinates {
  MavenCoordinates coordinates;
  CoordinateSource sources;
  std::vector<std::string> errors;  // "pom.properties error: ...", "pom.xml error: ...", "manifest error: ..."
};

// The sources in order, `path` naming the archive (for its file name).
ArchiveCoordinates ExtractFromArchive(archive::ZipArchive& zip, const std::string& path, Transcript& log);

// What tells an archive's own pom.properties from those of what it bundles
// (a shaded JAR carries theirs too): its file name and its manifest.
struct OwnNameHints {
  std::string fileName;            // "wagon-http-3.5.3-shaded.jar"
  MavenCoordinates manifest;       // what the manifest says of the archive
};

// Each source on its own; an error when it gave nothing. With several
// pom.properties, the one the hints point at (the log says which and why).
Expected<MavenCoordinates> extractFromPomProperties(archive::ZipArchive& zip, const OwnNameHints& hints = {},
                                                    Transcript* log = nullptr);
Expected<MavenCoordinates> extractFromPomXML(archive::ZipArchive& zip, Transcript& log);
Expected<MavenCoordinates> extractFromManifest(archive::ZipArchive& zip);

// The outcome of ExtractMavenCoordinates: complete coordinates without an
// error; partial ones (or none, when the archive could not be read) with one.
struct CoordinatesOutcome {
  std::optional<MavenCoordinates> coordinates;
  Error error;
};

// The archive's coordinates, cleaned, completed from the local repository
// when needed. Every line it would print when verbose goes to `log`.
CoordinatesOutcome ExtractMavenCoordinates(const std::string& path, LocalRepositoryIndex& repository, Transcript& log);

}  // namespace tessary::java
