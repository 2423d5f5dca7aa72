/*
 * Turns a folder on a plain HTTP server into inventory records. The factory at the end parses the
 * reference, checks that it names a generic service and picks a Java or a Python generator. Java
 * first asks for maven-metadata.xml and, if that yields a record, returns it alone; otherwise it
 * scans the folder's HTML listing for jar links. Python goes straight to the listing and reads
 * each package's details from its link. One deadline covers a whole run, with a separate limit on
 * each request.
 */
#include "inventory/generic.h"

#include <pugixml.hpp>
#include <re2/re2.h>

#include "inventory/python_names.h"
#include "inventory/request.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "remote/remote.h"

namespace tessary::inventory {
namespace {

// Each match moves `input` past itself, so targets come out in document order, repeats included,
// until a search fails. `input` is only a view of `html`, and `pattern` needs one capture group to
// fill `target`.
std::vector<std::string> linkTargets(const std::string& html, const RE2& pattern) {
  std::vector<std::string> out;
  re2::StringPiece input(html);
  std::string target;
  while (RE2::FindAndConsume(&input, pattern, &target)) out.push_back(target);
  return out;
}

// A plain GET: the user agent and nothing else, never credentials.
Expected<http::Response> getPage(const Ctx& ctx, const std::string& url, Duration timeout) {
  auto req = http::NewRequest("GET", url);
  if (!req) return Fail(Error::Wrap(req.error(), "failed to create request"));
  req->setHeader("User-Agent", kUserAgent);
  return SendRequest(ctx, *req, timeout);
}

// The listing's HTML; fails on any answer but 200.
Expected<std::string> fetchListing(const Ctx& ctx, const std::string& url, Duration timeout) {
  TRY_ASSIGN(http::Response resp, getPage(ctx, url, timeout));
  if (resp.statusCode != 200)
    return Fail("directory listing request failed with status " + std::to_string(resp.statusCode));
  return std::move(resp.body);
}

class GenericGenerator : public Generator, protected BaseGenerator {
public:
  GenericGenerator(BaseGenerator base, std::string path) : BaseGenerator(std::move(base)), Path(std::move(path)) {}

protected:
  std::string directoryURL() const { return RepoURL + Path; }
  std::string Path;  // the reference's URL path, with its leading "/"
};

class JavaGenericGenerator final : public GenericGenerator {
public:
  using GenericGenerator::GenericGenerator;

  Expected<Records> Generate(const Ctx& parent) override {
    const Diagnostics& d = *diagnostics;
    // One deadline spans the metadata and the listing request, so time spent on the first is lost
    // to the second; RequestTimeout still limits each by itself.
    Ctx ctx = parent.withTimeout(GenerationTimeout());
    CancelGuard cancelAtEnd(ctx);
    const std::string dir = directoryURL();
    const std::string metadataURL = dir + "/maven-metadata.xml";
    d.verbose("Generating Java inventory from generic repository: " + RepoURL + Path + "\n");
    d.verbose("Accessing directory: " + dir + "\n");
    d.verbose("Looking for metadata at: " + metadataURL + "\n");

    // A folder without usable metadata is listed instead; why the metadata
    // failed does not matter then.
    if (auto metadata = fetchMavenMetadata(ctx, metadataURL)) {
      // Metadata that parses but lacks a group, an artifact or any version falls through to the
      // listing, like a failed request. When it does give a record, the jars in the folder are not
      // looked at.
      if (auto record = extractArtifactFromMetadata(*metadata)) return Records{std::move(*record)};
    }
    auto records = extractArtifactsFromDirectoryListing(ctx, dir);
    if (!records) return Fail(Error::Wrap(records.error(), "failed to extract artifacts"));
    return records;
  }

private:
  Expected<MavenMetadata> fetchMavenMetadata(const Ctx& ctx, const std::string& url) const {
    TRY_ASSIGN(http::Response resp, getPage(ctx, url, RequestTimeout));
    if (resp.statusCode != 200) return Fail("metadata request failed with status " + std::to_string(resp.statusCode));
    auto metadata = ParseMavenMetadata(resp.body);
    if (!metadata) return Fail(Error::Wrap(metadata.error(), "failed to parse Maven metadata"));
    return metadata;
  }

  Expected<Records> extractArtifactsFromDirectoryListing(const Ctx& ctx, const std::string& url) const {
    TRY_ASSIGN(std::string html, fetchListing(ctx, url, RequestTimeout));
    // The path is passed rather than the URL: the group is built from its elements, and the scheme
    // and host would end up in it.
    return JavaRecordsFromListing(html, Path);
  }
};

class PythonGenericGenerator final : public GenericGenerator {
public:
  using GenericGenerator::GenericGenerator;

  Expected<Records> Generate(const Ctx& parent) override {
    const Diagnostics& d = *diagnostics;
    Ctx ctx = parent.withTimeout(GenerationTimeout());
    CancelGuard cancelAtEnd(ctx);
    const std::string dir = directoryURL();
    d.verbose("Generating Python inventory from generic repository: " + RepoURL + Path + "\n");
    d.verbose("Accessing directory: " + dir + "\n");

    TRY_ASSIGN(std::string html, fetchListing(ctx, dir, RequestTimeout));
    Records records;
    for (const std::string& target : PythonLinksFromListing(html)) {
      auto record = extractPythonPackageInfo(target);
      // A file whose name cannot be parsed is warned about and left out, so one odd name does not
      // cost the rest of the listing.
      if (!record) {
        d.warn("Could not parse Python package info for " + target + ": " + record.error().message() + "\n");
        continue;
      }
      // Joined like file-system paths; an empty folder adds nothing.
      record->set("path", Path.empty() ? CleanPath(target) : JoinPath(Path, target));
      records.push_back(std::move(*record));
    }
    return records;
  }
};

}  // namespace

// pugixml gives a null node for a missing child and "" for its text, so absent elements become
// empty strings without checks here; extractArtifactFromMetadata decides which ones are required.
// The values are copied into `m` before `doc`, which owns the parsed text, is destroyed.
Expected<MavenMetadata> ParseMavenMetadata(std::string_view xml) {
  pugi::xml_document doc;
  // No DOCTYPE handling at all: a document cannot define entities, so none
  // can expand; the five predefined ones and character references decode.
  const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) return Fail(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail("no root element");
  MavenMetadata m;
  m.groupId = root.child("groupId").text().get();
  m.artifactId = root.child("artifactId").text().get();
  m.version = root.child("version").text().get();
  pugi::xml_node versioning = root.child("versioning");
  m.latest = versioning.child("latest").text().get();
  m.release = versioning.child("release").text().get();
  for (pugi::xml_node v : versioning.child("versions").children("version")) m.versions.emplace_back(v.text().get());
  return m;
}

std::optional<Record> extractArtifactFromMetadata(const MavenMetadata& m) {
  if (m.groupId.empty() || m.artifactId.empty()) return std::nullopt;
  // Each fallback applies only while the version is still empty. With version and release empty,
  // latest "2.1" and the list "1.0", "2.1", the result is 2.1; without latest it would be 1.0.
  std::string version = m.version;
  if (version.empty()) version = m.release;
  if (version.empty()) version = m.latest;
  if (version.empty() && !m.versions.empty()) version = m.versions.front();
  if (version.empty()) return std::nullopt;
  return Record{{"groupId", m.groupId}, {"artifactId", m.artifactId}, {"version", version}, {"extension", "jar"}};
}

Records JavaRecordsFromListing(const std::string& html, const std::string& path) {
  // The closing quote must follow ".jar" directly, so "app-1.0.jar.sha1" does not match. The raw
  // string has its own delimiter because the pattern contains a parenthesis followed by a quote,
  // which would end a plain one.
  static const RE2 jarLink(R"re(href="([^"]+\.jar)")re");
  // The folder is /<group...>/<artifactId>/<version>: the group is all but
  // the last two elements, whatever they are.
  std::string_view folder = path;
  // A leading slash would otherwise make an empty first element, and the group would start with a
  // dot.
  if (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  auto folderParts = strings::Split(folder, "/");

  Records records;
  for (const std::string& target : linkTargets(html, jarLink)) {
    if (strings::Contains(target, "maven-metadata") || strings::HasSuffix(target, ".sha1") ||
        strings::HasSuffix(target, ".md5"))
      continue;
    std::string file = target.substr(target.rfind('/') + 1);
    if (strings::HasSuffix(file, ".jar")) file.resize(file.size() - 4);
    auto pieces = strings::Split(file, "-");
    // A name needs two pieces for artifact and version, and the folder two elements so that end()
    // - 2 stays in range. In "/com/acme/my-lib/2.0", "my-lib-2.0.jar" splits into my, lib and 2.0:
    // version 2.0, artifact my-lib, group com.acme.
    if (pieces.size() < 2 || folderParts.size() < 2) continue;
    std::string version = pieces.back();
    pieces.pop_back();
    std::vector<std::string> group(folderParts.begin(), folderParts.end() - 2);
    records.push_back(Record{{"groupId", strings::Join(group, ".")},
                             {"artifactId", strings::Join(pieces, "-")},
                             {"version", version},
                             {"extension", "jar"}});
  }
  return records;
}

std::vector<std::string> PythonLinksFromListing(const std::string& html) {
  static const RE2 wheelLink(R"re(href="([^"]+\.whl)")re");
  static const RE2 sourceLink(R"re(href="([^"]+\.tar\.gz)")re");
  std::vector<std::string> links = linkTargets(html, wheelLink);
  for (auto& s : linkTargets(html, sourceLink)) links.push_back(std::move(s));
  return links;
}

Expected<std::unique_ptr<Generator>> NewGenericGenerator(const std::string& reference, const std::string& ecosystem,
                                                         std::shared_ptr<const Diagnostics> diagnostics,
                                                  Duration requestTimeout) {
  auto parsed = remote::ParseRemoteArtifactURL(reference);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "failed to parse generic URL"));
  if (parsed->service != remote::ServiceKind::Generic) return Fail("not a generic URL: " + reference);
  BaseGenerator base{parsed->serviceURL, ecosystem, std::move(diagnostics), requestTimeout};
  // Lower-cased only to choose the class; the generator and the error message keep the caller's
  // spelling.
  const std::string kind = strings::ToLower(ecosystem);
  if (kind == "java") return std::make_unique<JavaGenericGenerator>(std::move(base), parsed->path);
  if (kind == "python") return std::make_unique<PythonGenericGenerator>(std::move(base), parsed->path);
  return Fail("unsupported ecosystem type for generic repository: " + ecosystem);
}

}  // namespace tessary::inventory
