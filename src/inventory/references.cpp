#include "inventory/references.h"

#include "platform/files.h"
#include "platform/json_read.h"
#include "platform/strings.h"

namespace tessary::inventory {
namespace {

// scheme://host[:port] of a URL written with or without its scheme, less
// any user information: the inventory shows a password masked, and a masked
// one would only be refused; credentials come from the services' API keys.
std::pair<std::string, std::string> originAndPath(const std::string& url) {
  size_t hostAt = url.find("://");
  hostAt = hostAt == std::string::npos ? 0 : hostAt + 3;
  size_t slash = url.find('/', hostAt);
  std::string origin = url.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : url.substr(slash);
  size_t at = origin.rfind('@');
  if (at != std::string::npos && at >= hostAt) origin.erase(hostAt, at + 1 - hostAt);
  return {origin, path};
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Expected<std::string> need(const Record& record, const char* key) {
  const std::string& v = record.get(key);
  if (v.empty()) return Fail(std::string("the record has no \"") + key + "\"");
  return v;
}

// The Maven layout path of a Java record: group/artifact/version/artifact-version.extension.
Expected<std::string> mavenPath(const Record& record) {
  TRY_ASSIGN(std::string group, need(record, "groupId"));
  TRY_ASSIGN(std::string artifact, need(record, "artifactId"));
  TRY_ASSIGN(std::string version, need(record, "version"));
  std::string extension = record.get("extension").empty() ? "jar" : record.get("extension");
  std::string folders = group;
  for (char& c : folders)
    if (c == '.') c = '/';
  return folders + "/" + artifact + "/" + version + "/" + artifact + "-" + version +
         "." + extension;
}

Expected<std::string> jfrogReference(const std::string& source, const Record& record) {
  TRY_ASSIGN(std::string repo, need(record, "repo"));
  TRY_ASSIGN(std::string path, need(record, "path"));
  auto [origin, sourcePath] = originAndPath(source.substr(6));
  if (origin.empty()) return Fail("the inventory's source names no host: " + source);
  // Artifactory serves a repository below /artifactory/ (the AQL endpoint's
  // prefix too), whatever folder of it was listed.
  return "jfrog:" + origin + "/artifactory/" + repo + "/" + path;
}

Expected<std::string> cloudsmithReference(const std::string& source, const Record& record) {
  auto pieces = strings::Split(source.substr(11), "/");
  if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty())
    return Fail("the inventory's source is no cloudsmith:<org>/<repo> reference: " + source);
  if (!record.has("groupId"))
    return Fail("a Cloudsmith " + std::string(record.has("name") ? "Python " : "") +
                "record names no file to download (it gives " +
                (record.has("name") ? "only a package name and version" : "no Maven coordinates") + ")");
  TRY_ASSIGN(std::string path, mavenPath(record));
  return "cloudsmith:" + pieces[0] + "/" + pieces[1] + "/maven/" + path;
}

// A plain directory's records: a Python one carries the file's path on the
// listing's host; a Java one is a file of the listed folder, named from its
// coordinates (the folder of one version, or of the artifact when the
// listing was its metadata).
Expected<std::string> genericReference(const std::string& source, const Record& record) {
  std::string url = strings::HasPrefix(source, "remote:") ? source.substr(7) : source;
  auto [origin, folderPath] = originAndPath(url);
  if (origin.empty()) return Fail("the inventory's source names no host: " + source);
  const std::string& path = record.get("path");
  if (!path.empty()) {
    if (path.front() == '/') return "remote:" + origin + path;
    return "remote:" + origin + trimSlashes(folderPath) + "/" + path;
  }
  TRY_ASSIGN(std::string artifact, need(record, "artifactId"));
  TRY_ASSIGN(std::string version, need(record, "version"));
  std::string extension = record.get("extension").empty() ? "jar" : record.get("extension");
  std::string folder = trimSlashes(folderPath);
  std::string last = folder.substr(folder.rfind('/') + 1);
  if (last == artifact) folder += "/" + version;
  return "remote:" + origin + folder + "/" + artifact + "-" + version + "." + extension;
}

}  // namespace

Expected<Inventory> ReadInventoryFile(const std::string& path) {
  // Ten times the largest inventory a repository gives (100,000 records of
  // a few hundred bytes): a bound against a wrong file, not a real limit.
  constexpr size_t kMaxInventoryBytes = size_t{1} << 30;
  auto text = ReadFileLimited(path, kMaxInventoryBytes, FileKinds::AnyReadable);
  if (!text) return Fail(Error::Wrap(text.error(), "cannot read inventory " + path));
  auto parsed = ParseJSON(*text);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "inventory " + path + " is not JSON"));
  const auto& doc = *parsed;
  if (!doc.is_object() || !doc.contains("artifacts") || !doc["artifacts"].is_array())
    return Fail("inventory " + path + " has no \"artifacts\" list: is it a file written by tessary inventory?");
  const auto& list = doc["artifacts"];
  Inventory inv;
  if (doc.contains("ecosystem") && doc["ecosystem"].is_string()) inv.ecosystem = doc["ecosystem"].get<std::string>();
  if (doc.contains("source") && doc["source"].is_string()) inv.source = doc["source"].get<std::string>();
  inv.records.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& item = list[i];
    Record record;
    // A record of another shape is kept empty: it is then that record's failure, not the file's.
    if (item.is_object())
      for (const auto& [key, value] : item.items())
        if (value.is_string()) record.set(key, value.get<std::string>());
    inv.records.push_back(std::move(record));
  }
  return inv;
}

Expected<std::string> ReferenceOf(const Inventory& inventory, const Record& record) {
  if (record.fields().empty()) return Fail("the record is empty or not an object of texts");
  const std::string& source = inventory.source;
  if (strings::HasPrefix(source, "jfrog:")) return jfrogReference(source, record);
  if (strings::HasPrefix(source, "cloudsmith:")) return cloudsmithReference(source, record);
  if (source.empty()) return Fail("the inventory names no source repository");
  return genericReference(source, record);
}

}  // namespace tessary::inventory
