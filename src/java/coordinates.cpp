/*
 * Turns raw text into Maven coordinates without opening any file. The sanitizers reduce values
 * found elsewhere to a fixed character set, and the parsers read coordinates out of file names and
 * slash-separated paths. coordinatesFromFilename passes the artifact id it cuts out to
 * inferGroupID, which asks wellKnownGroupID before trying its own prefixes. Both path parsers
 * count folders from the end through coordinatesFromParts. The text tests are case-sensitive, and
 * guesses are reported to the caller's Transcript.
 */
#include "java/coordinates.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/paths.h"
#include "platform/strings.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::java {
namespace {

// Plain range tests do not depend on the locale, and a negative char (a byte of a non-ASCII
// character) simply fails them.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Keeps ASCII letters, digits and the given marks; drops everything else,
// bytes of non-ASCII characters included.
std::string keepOnly(std::string_view value, std::string_view marks) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (isAsciiAlnum(c) || marks.find(c) != std::string_view::npos) out += c;
  return out;
}

// One character for one: runs are not collapsed, so two blanks become two marks.
std::string replaceChars(std::string value, std::string_view from, char to) {
  std::replace_if(value.begin(), value.end(), [&](char c) { return from.find(c) != std::string_view::npos; }, to);
  return value;
}

}  // namespace

std::string sanitizeGroupID(std::string_view value) {
  if (value.empty()) return {};
  std::string v = strings::TrimSpace(value);
  if (v == "ApacheSoftwareFoundation" || v == "TheApacheSoftwareFoundation") return "org.apache";
  // Separators must become dots before keepOnly runs, which would drop them and fuse the words:
  // "org example_lib" gives "org.example.lib", not "orgexamplelib".
  v = keepOnly(replaceChars(std::move(v), " _", '.'), "-.");
  // Compared after the replacement, so "org spring framework" is caught as well.
  if (v == "org.spring.framework") return "org.springframework";
  return v;
}

std::string sanitizeArtifactID(std::string_view value) {
  if (value.empty()) return {};
  // Unlike in a group id, "_" stays and a blank becomes "-": "My Lib_1" gives "My-Lib_1".
  return keepOnly(replaceChars(strings::TrimSpace(value), " ", '-'), "-._");
}

std::string sanitizeVersion(std::string_view value) {
  if (value.empty()) return {};
  // Inner blanks are dropped, not replaced: "1.2 beta" gives "1.2beta".
  return keepOnly(strings::TrimSpace(value), "-._");
}

MavenCoordinates sanitizeCoordinates(const MavenCoordinates& c) {
  return {sanitizeGroupID(c.GroupID), sanitizeArtifactID(c.ArtifactID), sanitizeVersion(c.Version)};
}

// The first rule that fits wins. The spring test looks anywhere in the name and comes early, so
// "commons-spring" gets "org.springframework" and not the commons group.
std::optional<std::string> wellKnownGroupID(std::string_view a) {
  if (a == "Apache" || a == "ApacheSoftwareFoundation") return "org.apache";
  if (strings::HasPrefix(a, "spring-") || strings::Contains(a, "spring") || strings::Contains(a, "Spring"))
    return "org.springframework";
  if (strings::HasPrefix(a, "commons-")) return "org.apache.commons";
  if (strings::HasPrefix(a, "slf4j-")) return "org.slf4j";
  if (strings::HasPrefix(a, "log4j-")) return "org.apache.logging.log4j";
  if (strings::HasPrefix(a, "jackson-")) return "com.fasterxml.jackson.core";
  if (a == "junit") return "junit";
  if (strings::HasPrefix(a, "jakarta.")) {
    // At most three parts: the second is the family.
    auto rest = a.substr(std::string_view("jakarta.").size());
    // "jakarta.xml.bind-api" gives "jakarta.xml". Without a second dot, find returns npos and the
    // whole rest is kept.
    return "jakarta." + std::string(rest.substr(0, rest.find('.')));
  }
  return std::nullopt;
}

// The result is never empty, so a caller cannot tell a guess from knowledge except through the
// transcript.
std::string inferGroupID(std::string_view artifactId, Transcript& log) {
  if (auto g = wellKnownGroupID(artifactId)) {
    log.add("Inferred groupID '" + *g + "' from well-known pattern\n");
    return *g;
  }
  // Entries without a trailing "-" also match the bare name: "guava" has no dash and would
  // otherwise end as "unknown".
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"testng", "org.testng"},          {"mockito-", "org.mockito"},
      {"hamcrest-", "org.hamcrest"},     {"guava", "com.google.guava"},
      {"gson", "com.google.code.gson"},  {"httpclient", "org.apache.httpcomponents"},
      {"httpcore", "org.apache.httpcomponents"},
  };
  for (const auto& [prefix, group] : kPrefixes) {
    if (strings::HasPrefix(artifactId, prefix)) {
      log.add("Inferred groupID '" + std::string(group) + "' from additional pattern\n");
      return std::string(group);
    }
  }
  // A pure guess from the first word: "wagon-http" gives "org.wagon".
  if (auto dash = artifactId.find('-'); dash != std::string_view::npos) {
    std::string g = "org." + std::string(artifactId.substr(0, dash));
    log.add("Inferred groupID '" + g + "' from artifactID (compound name)\n");
    return g;
  }
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  log.add("Using default groupID 'unknown'\n");
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  return "unknown";
}

std::optional<MavenCoordinates> coordinatesFromFilename(std::string_view fileName, Transcript& log) {
  std::string name(fileName);
  if (strings::HasSuffix(name, ".jar")) name.resize(name.size() - 4);
  // RE2 matches in time linear in the name, whatever the name holds.
  static const RE2 versionAtEnd(R"(-(\d+(?:\.\d+)*(?:-[A-Za-z0-9.-]+)?)$)");
  // match[0] is the version with its leading dash, match[1] the version alone. Both point into
  // `name`, which must stay unchanged until they have been used.
  re2::StringPiece match[2];
  if (!versionAtEnd.Match(name, 0, name.size(), RE2::UNANCHORED, match, 2)) return std::nullopt;
  MavenCoordinates c;
  c.Version = std::string(match[1].data(), match[1].size());
  // The distance between the pointers is the dash's offset: in "guava-31.1-jre" it is 5, giving
  // "guava" and "31.1-jre".
  c.ArtifactID = name.substr(0, static_cast<size_t>(match[0].data() - name.data()));
  log.add("Found artifactID '" + c.ArtifactID + "' from filename\n");
  log.add("Found version '" + c.Version + "' from filename\n");
  c.GroupID = inferGroupID(c.ArtifactID, log);
  return c;
}

bool looksLikeMavenArtifact(std::string_view fileName) {
  std::string_view rest;
  for (std::string_view ext : {".jar", ".war", ".ear"})
    if (strings::HasSuffix(fileName, ext)) rest = fileName.substr(0, fileName.size() - ext.size());
  // Null data marks that no extension matched. A file named just ".jar" leaves an empty but
  // non-null view and fails the dash test instead.
  if (rest.data() == nullptr) return false;
  if (!strings::Contains(rest, "-")) return false;
  auto parts = strings::Split(rest, "-");
  // Looking at two parts lets a classifier follow the version: in "commons-io-2.11.0-sources.jar",
  // "sources" fails and "2.11.0" passes. "1.0-final.jar" is refused, since its only digits are in
  // the first part.
  auto versionLike = [](const std::string& p) {
    if (!p.empty() && isAsciiDigit(p[0])) return true;
    return strings::Contains(p, ".") && std::any_of(p.begin(), p.end(), isAsciiDigit);
  };
  // The last part, then the one before it, but never the first.
  for (size_t back = 1; back <= 2 && back < parts.size(); ++back)
    if (versionLike(parts[parts.size() - back])) return true;
  return false;
}

namespace {

// "<group dirs>/<artifact>/<version>/<file>" split on "/".
std::optional<MavenCoordinates> coordinatesFromParts(const std::vector<std::string>& parts) {
  // Version, artifact and file take the last three places, so a fourth part is needed for the
  // group.
  if (parts.size() < 4) return std::nullopt;
  MavenCoordinates c;
  c.Version = parts[parts.size() - 2];
  c.ArtifactID = parts[parts.size() - 3];
  // All folders before the artifact form the group: "org/slf4j/slf4j-api/2.0.7/x.jar" gives
  // "org.slf4j".
  c.GroupID = strings::Join(std::vector<std::string>(parts.begin(), parts.end() - 3), ".");
  return c;
}

}  // namespace

// Takes the folders at their word: the file name is not compared with them, as
// extractCoordinatesFromMavenPath does.
std::optional<MavenCoordinates> parseMavenURLPath(std::string_view path) {
  return coordinatesFromParts(strings::Split(path, "/"));
}

std::optional<MavenCoordinates> extractCoordinatesFromMavenPath(std::string_view filePath, std::string_view root) {
  std::string file = CleanPath(filePath);
  std::string base = CleanPath(root);
  std::string relative;
  if (auto rel = RelativePath(base, file)) {
    relative = *rel;
  } else {
    // No relative form: compare the texts with forward slashes.
    file = replaceChars(file, "\\", '/');
    base = replaceChars(base, "\\", '/');
    if (!strings::HasPrefix(file, base)) return std::nullopt;
    relative = file.substr(base.size());
    if (strings::HasPrefix(relative, "/")) relative.erase(0, 1);
  }
  // A path that climbs out of `root` has no place in the repository's layout.
  if (relative == ".." || strings::HasPrefix(relative, "../")) return std::nullopt;
  auto parts = strings::Split(relative, "/");
  auto c = coordinatesFromParts(parts);
  // The file name has to confirm the folders, or any file four levels deep would yield
  // coordinates. As only the start is compared, "slf4j-api-2.0.7-sources.jar" passes too.
  if (!c || !strings::HasPrefix(parts.back(), c->ArtifactID + "-" + c->Version)) return std::nullopt;
  return c;
}

}  // namespace tessary::java
