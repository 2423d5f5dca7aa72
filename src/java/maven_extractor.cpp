/*
 * Works out the Maven coordinates of a JAR by asking several sources in turn.
 * ExtractMavenCoordinates opens the archive, and ExtractFromArchive merges what pom.properties,
 * pom.xml, the manifest and the file name give. Because merge fills only empty fields, the order
 * of those calls is the order of precedence. The result is then sanitized, and the local
 * repository is searched only if a coordinate is still missing. A source that fails does not stop
 * the others: its error is kept for the final message and the transcript.
 */
#include "java/maven_extractor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <pugixml.hpp>

#include "archive/zip_archive.h"
#include "java/local_repository.h"
#include "platform/errno.h"
#include "platform/strings.h"

namespace tessary::java {
namespace {

// Both readers below hold a buffer of this size on the stack, so raising it costs stack space.
constexpr size_t kReadChunk = 64u << 10;

// Lines of one entry, read as they come: a line ends at "\n" (a "\r" before it
// is dropped), the last line may lack one, and a line longer than the limit
// is an error rather than something to hold in memory.
class LineReader {
public:
  // Only a reference is kept: the entry must outlive the reader, and reading through both at once
  // would lose bytes to the buffer.
  explicit LineReader(archive::ZipEntryReader& entry) : entry_(entry) {}

  // The next line, nothing at the end, or the error that stopped reading.
  Expected<std::optional<std::string>> next() {
    while (true) {
      // Buffered lines are handed out before more is read, and the search resumes at scanned_ so
      // that a long line is not scanned again with each chunk.
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // What is left after the erased line has not been searched yet, so scanning restarts at
        // the front.
        scanned_ = 0;
        // The check below sees only unfinished lines; a chunk can bring both the excess and the
        // newline, so a finished line is measured too. Its "\r" still counts.
        if (line.size() > kMaxMetadataLine) return Fail("token too long");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      // Tested before each read, this keeps the buffer within the limit plus one chunk.
      if (buf_.size() > kMaxMetadataLine) return Fail("token too long");
      if (eof_) {
        // Text ending in "\n" leaves nothing here, so no extra empty line is reported. Later calls
        // come back to this point and keep returning nothing.
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        // A moved-from string has an unspecified value; clearing it makes the next call see an
        // empty buffer.
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      char chunk[kReadChunk];
      auto got = entry_.read(chunk, sizeof chunk);
      if (!got) return Fail(got.error());
      // A read of zero bytes is the end. The loop goes round once more to deliver a last line
      // without "\n".
      if (*got == 0) eof_ = true;
      else buf_.append(chunk, *got);
    }
  }

private:
  archive::ZipEntryReader& entry_;
  std::string buf_;
  // Bytes at the front of buf_ known to hold no newline.
  size_t scanned_ = 0;
  bool eof_ = false;
};

// The "/" before the file name makes it match whole: ".../my-pom.xml" is not a pom.xml. The
// folders in between are not checked against the coordinates.
bool isMavenMetadata(const std::string& name, const char* file) {
  return strings::HasPrefix(name, "META-INF/maven/") && strings::HasSuffix(name, std::string("/") + file);
}

// One pom.properties entry; any read failure fails the whole entry.
Expected<MavenCoordinates> readPomProperties(archive::ZipEntryReader& entry) {
  MavenCoordinates c;
  LineReader lines(entry);
  while (true) {
    auto line = lines.next();
    if (!line) return Fail(Error::Wrap(line.error(), "error reading pom.properties"));
    // The end of the entry returns whatever was found, possibly three empty fields;
    // extractFromPomProperties discards that case.
    if (!*line) return c;
    std::string text = strings::TrimSpace(**line);
    if (text.empty() || text[0] == '#') continue;
    // Only the first "=" separates, so a value may contain more of them.
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = strings::TrimSpace(std::string_view(text).substr(0, eq));
    std::string value = strings::TrimSpace(std::string_view(text).substr(eq + 1));
    // Both spellings of the id keys are accepted, and a repeated key overwrites the earlier value.
    if (key == "groupId" || key == "groupID") c.GroupID = value;
    else if (key == "artifactId" || key == "artifactID") c.ArtifactID = value;
    else if (key == "version") c.Version = value;
  }
}

// The element's name without a namespace prefix.
std::string_view localName(const pugi::xml_node& n) {
  // The returned view points into the document's own memory and is valid only while the document
  // lives.
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The text directly inside the first child element named `name`.
std::string childText(const pugi::xml_node& parent, std::string_view name) {
  std::string text;
  for (pugi::xml_node child : parent.children()) {
    if (child.type() != pugi::node_element || localName(child) != name) continue;
    // Pieces are joined because CDATA splits the text: "1." followed by a CDATA "2" gives "1.2".
    // Text of nested elements is left out, and the first element of that name decides even when it
    // is empty.
    for (pugi::xml_node t : child.children())
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
    return text;
  }
  return text;
}

// A pom.xml document: the project's own coordinates, completed from its parent.
// Entities are never expanded and no DOCTYPE or external reference is read.
Expected<MavenCoordinates> parsePomXML(const std::string& content) {
  pugi::xml_document doc;
  // The document keeps its own copy of the text. A pom that readAtMost cut off inside an element
  // fails here as a syntax error.
  auto parsed = doc.load_buffer(content.data(), content.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!parsed) return Fail(std::string("XML syntax error at offset ") + std::to_string(parsed.offset) + ": " +
                            parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!root || localName(root) != "project")
    return Fail("expected element type <project> but have <" + std::string(root ? localName(root) : "") + ">");
  // Only direct children of the project are read, so the coordinates of its dependencies cannot be
  // mistaken for its own.
  MavenCoordinates c{childText(root, "groupId"), childText(root, "artifactId"), childText(root, "version")};
  pugi::xml_node parent;
  for (pugi::xml_node child : root.children())
    if (child.type() == pugi::node_element && localName(child) == "parent") parent = child;
  // Maven lets a project inherit group and version but not the artifact id, so that one is never
  // taken from the parent. A project "child" with no group or version under org.example:parent:1.2
  // becomes org.example:child:1.2.
  if (c.GroupID.empty() && parent) c.GroupID = childText(parent, "groupId");
  if (c.Version.empty() && parent) c.Version = childText(parent, "version");
  return c;
}

// Up to `limit` bytes of an entry.
Expected<std::string> readAtMost(archive::ZipEntryReader& entry, size_t limit) {
  std::string out;
  char chunk[kReadChunk];
  // Reaching the limit is not an error, and the caller is not told that the text was cut.
  while (out.size() < limit) {
    auto got = entry.read(chunk, std::min(sizeof chunk, limit - out.size()));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    out.append(chunk, *got);
  }
  return out;
}

void merge(MavenCoordinates& into, CoordinateSource& sources, const MavenCoordinates& from, const char* source,
           Transcript& log) {
  // Works field by field: the group may come from pom.properties and the version from the
  // manifest. A value already present is neither replaced nor logged again, and `src` records who
  // supplied each field.
  auto take = [&](std::string& field, std::string& src, const std::string& value, const char* what) {
    if (!field.empty() || value.empty()) return;
    field = value;
    src = source;
    log.add(std::string("Found ") + what + " '" + value + "' from " + source + "\n");
  };
  take(into.GroupID, sources.GroupID, from.GroupID, "groupID");
  take(into.ArtifactID, sources.ArtifactID, from.ArtifactID, "artifactID");
  take(into.Version, sources.Version, from.Version, "version");
}

}  // namespace

namespace {

// The file name without its extension and, when it ends in one, without its
// version: "wagon-http-3.5.3-shaded.jar" gives "wagon-http-3.5.3-shaded".
std::string stemOf(const std::string& fileName) {
  std::string stem = strings::ToLower(fileName);
  // Only the text from the last dot goes, so the version stays: "Foo-1.2.jar" gives "foo-1.2".
  // namesTheFile copes with that by comparing the start.
  if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  return stem;
}

// Whether `artifact` names the file: the whole stem, or its start followed by
// "-" ("commons-io-2.11.0", "wagon-http-shaded").
bool namesTheFile(const std::string& artifact, const std::string& stem) {
  std::string a = strings::ToLower(artifact);
  // The dash stops "commons-io" from claiming "commons-iox-1.0". An empty id names nothing.
  return !a.empty() && (stem == a || strings::HasPrefix(stem, a + "-"));
}

// Which of several pom.properties is the archive's own, and why.
size_t ownPomProperties(const std::vector<MavenCoordinates>& found, const OwnNameHints& hints, std::string& why) {
  // `found` must not be empty, since the last resort is index 0. The tests run from the strongest
  // hint to the weakest: file name, manifest artifact id, manifest group.
  std::string stem = stemOf(hints.fileName);
  // The longest artifact id that names the file: "wagon-http" over "wagon".
  size_t best = found.size();
  for (size_t i = 0; i < found.size(); ++i)
    if (namesTheFile(found[i].ArtifactID, stem) &&
        (best == found.size() || found[i].ArtifactID.size() > found[best].ArtifactID.size()))
      best = i;
  if (best < found.size()) {
    why = "its artifactId names the file " + hints.fileName;
    return best;
  }
  // An exact, case-sensitive comparison, unlike the one with the file name. An empty manifest id
  // is skipped, or it would match an entry that lacks one.
  for (size_t i = 0; i < found.size(); ++i)
    if (!hints.manifest.ArtifactID.empty() && found[i].ArtifactID == hints.manifest.ArtifactID) {
      why = "its artifactId is the manifest's";
      return i;
    }
  // Keeps the first match but goes on counting: two entries in the manifest's group settle
  // nothing, and the choice falls through to the first entry.
  size_t inGroup = found.size();
  int matches = 0;
  for (size_t i = 0; i < found.size(); ++i)
    if (!hints.manifest.GroupID.empty() && found[i].GroupID == hints.manifest.GroupID && ++matches == 1) inGroup = i;
  if (matches == 1) {
    why = "it is the only one in the manifest's group " + hints.manifest.GroupID;
    return inGroup;
  }
  why = "nothing tells them apart, so the first";
  return 0;
}

}  // namespace

Expected<MavenCoordinates> extractFromPomProperties(archive::ZipArchive& zip, const OwnNameHints& hints,
                                                    Transcript* log) {
  const auto& entries = zip.entries();
  std::vector<MavenCoordinates> found;
  // Parallel to `found`: the same index gives the entry name for the transcript.
  std::vector<std::string> where;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!isMavenMetadata(entries[i].name, "pom.properties")) continue;
    auto entry = zip.openEntry(i);
    // An entry that cannot be opened or read is passed over, so one damaged file does not hide the
    // others.
    if (!entry) continue;
    auto c = readPomProperties(**entry);
    if (!c) continue;
    // An entry without a single coordinate must not count as a candidate, or it could be picked as
    // "the first".
    if (c->GroupID.empty() && c->ArtifactID.empty() && c->Version.empty()) continue;
    found.push_back(std::move(*c));
    where.push_back(entries[i].name);
  }
  if (found.empty()) return Fail("could not extract Maven coordinates from pom.properties");
  // A lone candidate is taken without comparing it with the file name or the manifest.
  if (found.size() == 1) return found[0];
  std::string why;
  size_t own = ownPomProperties(found, hints, why);
  if (log)
    log->add("Found " + std::to_string(found.size()) + " pom.properties; using " + where[own] + " (" + found[own].String() +
             "): " + why + "\n");
  return found[own];
}

// Returns the first pom.xml, in archive order, that gives all three coordinates. Several are not
// weighed against each other as with pom.properties, and each failure is logged before the next is
// tried.
Expected<MavenCoordinates> extractFromPomXML(archive::ZipArchive& zip, Transcript& log) {
  const auto& entries = zip.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!isMavenMetadata(entries[i].name, "pom.xml")) continue;
    log.add("Found pom.xml at " + entries[i].name + "\n");
    auto entry = zip.openEntry(i);
    if (!entry) {
      log.add("Error opening pom.xml: " + entry.error().message() + "\n");
      continue;
    }
    auto content = readAtMost(**entry, kMaxPomXMLBytes);
    if (!content) {
      log.add("Error reading pom.xml: " + Error::Wrap(content.error(), "error reading pom.xml").message() + "\n");
      continue;
    }
    auto c = parsePomXML(*content);
    if (!c) {
      log.add("Error reading pom.xml: " + Error::Wrap(c.error(), "error parsing pom.xml").message() + "\n");
      continue;
    }
    // An incomplete pom is dropped entirely, so this source supplies three values or none.
    if (c->complete()) return c;
  }
  return Fail("could not extract Maven coordinates from pom.xml");
}

namespace {

// A title made for people ("ASM, a very small and fast Java bytecode
// manipulation framework") is no artifact id.
bool isFreeText(const std::string& value) { return value.find_first_of(" ,;") != std::string::npos; }

}  // namespace

Expected<MavenCoordinates> extractFromManifest(archive::ZipArchive& zip) {
  const auto& entries = zip.entries();
  // The entry count doubles as "not found". The name must match exactly, case included.
  size_t index = entries.size();
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == "META-INF/MANIFEST.MF") {
      index = i;
      break;
    }
  if (index == entries.size()) return Fail("MANIFEST.MF not found in JAR");
  auto entry = zip.openEntry(index);
  if (!entry) return Fail(Error::Wrap(entry.error(), "failed to open MANIFEST.MF"));

  // The main section's attributes as the JAR format writes them: a line that
  // starts with one blank continues the one before (lines wrap at 72 bytes),
  // and the first empty line ends the section (per-entry sections follow).
  std::vector<std::pair<std::string, std::string>> attributes;
  LineReader lines(**entry);
  while (true) {
    auto line = lines.next();
    // An overlong line, or any other read failure, ends the reading quietly.
    if (!line || !*line) break;
    const std::string& l = **line;
    if (l.empty()) break;
    if (l[0] == ' ') {
      // The limit in LineReader covers single lines only; without this test many continuation
      // lines could grow one value without bound. Pieces that would exceed it are dropped, as is a
      // continuation with no attribute before it.
      if (!attributes.empty() && attributes.back().second.size() + l.size() <= kMaxMetadataLine)
        attributes.back().second += l.substr(1);
      continue;
    }
    auto colon = l.find(": ");
    if (colon == std::string::npos) continue;
    attributes.emplace_back(l.substr(0, colon), l.substr(colon + 2));
  }

  MavenCoordinates c;
  // Attributes are taken in file order and the first to fill a field keeps it, so whichever of
  // Implementation-Version and Bundle-Version comes first decides the version.
  for (const auto& [name, value] : attributes) {
    if (name == "Implementation-Title") {
      // A descriptive title is refused here, because sanitizing would turn its blanks into dashes
      // and make it look like an id.
      if (c.ArtifactID.empty() && !isFreeText(value)) c.ArtifactID = sanitizeArtifactID(value);
    } else if (name == "Implementation-Version") {
      if (c.Version.empty()) c.Version = value;
    } else if (name == "Implementation-Vendor-Id") {
      if (c.GroupID.empty()) c.GroupID = value;
    } else if (name == "Bundle-SymbolicName") {
      std::string symbolic = value;
      // Directives follow the name after ";": "org.example.app;singleton:=true" is cut to
      // "org.example.app".
      if (auto semi = symbolic.find(';'); semi != std::string::npos && semi > 0) symbolic.resize(semi);
      symbolic = strings::TrimSpace(symbolic);
      auto parts = strings::Split(symbolic, ".");
      // With three or more parts the last is the artifact: "org.example.app" gives group
      // "org.example" and artifact "app". Shorter names are ignored, and so is the whole attribute
      // once a group is known.
      if (parts.size() >= 3 && c.GroupID.empty()) {
        c.GroupID = strings::Join(std::vector<std::string>(parts.begin(), parts.end() - 1), ".");
        if (c.ArtifactID.empty()) c.ArtifactID = parts.back();
      }
    } else if (name == "Bundle-Version") {
      if (c.Version.empty()) c.Version = value;
    }
  }
  if (c.GroupID.empty() && c.ArtifactID.empty() && c.Version.empty())
    return Fail("no Maven coordinates found in MANIFEST.MF");
  return c;
}

ArchiveCoordinates ExtractFromArchive(archive::ZipArchive& zip, const std::string& path, Transcript& log) {
  ArchiveCoordinates out;
  // Each failure goes both to the error list, which ends up in the final message, and to the
  // transcript.
  auto fail = [&](const char* label, const char* source, const Error& e) {
    out.errors.push_back(std::string(label) + " error: " + e.message());
    log.add(std::string("Could not extract from ") + source + ": " + e.message() + "\n");
  };

  log.add("Trying to extract Maven coordinates from pom.properties\n");
  // Read once: it tells the archive's own pom.properties apart, and is a
  // source of its own after pom.xml.
  auto manifest = extractFromManifest(zip);
  // If the manifest could not be read, the hints hold empty coordinates, which ownPomProperties
  // skips.
  OwnNameHints hints{strings::BaseName(path), manifest ? *manifest : MavenCoordinates{}};
  if (auto c = extractFromPomProperties(zip, hints, &log)) merge(out.coordinates, out.sources, *c, "pom.properties", log);
  else fail("pom.properties", "pom.properties", c.error());

  log.add("Trying to extract Maven coordinates from pom.xml\n");
  if (auto c = extractFromPomXML(zip, log)) merge(out.coordinates, out.sources, *c, "pom.xml", log);
  else fail("pom.xml", "pom.xml", c.error());

  log.add("Trying to extract Maven coordinates from MANIFEST.MF\n");
  // The manifest was read earlier, but its values and its error are handled only now, so that it
  // ranks after pom.xml.
  if (manifest) merge(out.coordinates, out.sources, *manifest, "MANIFEST.MF", log);
  else fail("manifest", "MANIFEST.MF", manifest.error());

  log.add("Trying to extract Maven coordinates from filename\n");
  // Comes last because its group is inferred and never empty: earlier, it would block a group that
  // a later source states. A name without a version is not recorded as an error.
  if (auto c = coordinatesFromFilename(strings::BaseName(path), log))
    merge(out.coordinates, out.sources, *c, "filename", log);
  return out;
}

CoordinatesOutcome ExtractMavenCoordinates(const std::string& path, LocalRepositoryIndex& repository,
                                           Transcript& log) {
  const std::string fileName = strings::BaseName(path);
  // Affects the transcript only; the extraction runs the same way for a renamed file.
  const bool conventional = looksLikeMavenArtifact(fileName);
  if (!conventional)
    log.add("JAR filename '" + fileName + "' doesn't follow Maven naming convention, likely renamed\n");

  struct stat st {};
  // Asked before opening, so that a missing or unreachable file is reported differently from one
  // that is not a readable archive.
  if (::stat(path.c_str(), &st) != 0)
    return {std::nullopt, Error::Wrap(SystemError("stat", path, errno), "failed to access JAR file")};
  auto zip = archive::ZipArchive::Open(path);
  if (!zip) return {std::nullopt, Error::Wrap(zip.error(), "failed to open JAR file")};

  ArchiveCoordinates found = ExtractFromArchive(**zip, path, log);
  (*zip)->close();
  // Cleaning can empty a field, for example a version made only of "?" marks. It must therefore
  // come before complete(), so that such a field counts as missing and the repository is asked.
  MavenCoordinates c = sanitizeCoordinates(found.coordinates);
  log.add("Sanitized coordinates: " + c.String() + "\n");

  if (c.complete()) {
    log.add("Maven coordinates complete: " + c.String() + "\n");
    log.add("Sources: groupID from " + found.sources.GroupID + ", artifactID from " + found.sources.ArtifactID +
            ", version from " + found.sources.Version + "\n");
    if (!conventional) log.add("Successfully extracted metadata from renamed JAR using internal files\n");
    return {c, {}};
  }

  log.add("Attempting to find coordinates in local Maven repository...\n");
  // Repository values fill gaps only; what the archive said stays, even where the repository
  // disagrees.
  if (auto local = repository.Search(path, log)) {
    if (c.GroupID.empty()) c.GroupID = local->GroupID;
    if (c.ArtifactID.empty()) c.ArtifactID = local->ArtifactID;
    if (c.Version.empty()) c.Version = local->Version;
    // If a gap remains after a successful search, control falls through to the failure below.
    if (c.complete()) return {c, {}};
  } else {
    log.add("Local Maven repository search failed: " + local.error().message() + "\n");
  }

  // Lists the errors of the sources inside the archive. A failed repository search appears in the
  // transcript only.
  std::string message = "could not extract complete Maven coordinates from JAR";
  std::string joined = strings::Join(found.errors, "; ");
  if (!found.errors.empty()) message += ": " + joined;
  log.add("Failed to extract complete Maven coordinates\n");
  log.add("Partial coordinates: groupID=" + c.GroupID + ", artifactID=" + c.ArtifactID + ", version=" + c.Version +
          "\n");
  if (!found.errors.empty()) log.add("Extraction errors: " + joined + "\n");
  // The partial coordinates are returned along with the error, so a caller must look at the error,
  // not just at whether coordinates are present.
  return {c, Error::New(message)};
}

}  // namespace tessary::java
