/*
 * Turns JSON text into the plain structs of the header, checking its shape on the way so that
 * callers can use digests and sizes as parsed. Reading one image takes ParseDocument, then
 * SelectPlatform when the answer is an index, then ParseDocument again on the chosen manifest and
 * ParseImageConfig on its configuration. Fields that the result cannot do without fail the parse,
 * while optional ones of a wrong type read as absent. Nothing here fetches bytes or compares them
 * with a digest; that is left to the caller.
 */
#include "image/manifest.h"

#include <nlohmann/json.hpp>

#include "image/errors.h"
#include "image/reference.h"

namespace tessary::image {
namespace {

using json = nlohmann::json;

Error invalid(const std::string& what, const std::string& why) {
  return MakeError(ErrorKind::Other, "invalid " + what + ": " + why);
}

Expected<json> parse(std::string_view text, const std::string& what) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which has to be tested
  // before any other use.
  auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(invalid(what, "not JSON"));
  if (!doc.is_object()) return Fail(invalid(what, "not a JSON object"));
  return doc;
}

std::string stringAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

Expected<Descriptor> parseDescriptor(const json& j, const std::string& what) {
  if (!j.is_object()) return Fail(invalid(what, "descriptor is not an object"));
  Descriptor d;
  d.mediaType = stringAt(j, "mediaType");
  d.digest = stringAt(j, "digest");
  if (!IsValidDigest(d.digest)) return Fail(invalid(what, "bad digest \"" + d.digest + "\""));
  // A size that is absent or not an integer leaves the default of -1, so the check below rejects
  // it together with negative sizes. A size of 0 is accepted.
  if (auto it = j.find("size"); it != j.end() && it->is_number_integer()) d.size = it->get<int64_t>();
  if (d.size < 0) return Fail(invalid(what, "descriptor " + d.digest + " has no size"));
  if (auto it = j.find("platform"); it != j.end() && it->is_object())
    d.platform = Platform{stringAt(*it, "os"), stringAt(*it, "architecture"), stringAt(*it, "variant")};
  if (auto it = j.find("annotations"); it != j.end() && it->is_object())
    d.refName = stringAt(*it, "org.opencontainers.image.ref.name");
  return d;
}

bool isIndexType(std::string_view t) { return t == kOCIIndex || t == kDockerManifestList; }
bool isManifestType(std::string_view t) { return t == kOCIManifest || t == kDockerManifest; }

// The architecture names Go uses, which image platforms carry.
const char* buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  // An architecture not listed above is treated as amd64.
  return "amd64";
#endif
}

}  // namespace

std::string Platform::str() const { return os + "/" + architecture + (variant.empty() ? "" : "/" + variant); }

Platform DefaultPlatform() { return Platform{"linux", buildArchitecture(), ""}; }

Expected<Document> ParseDocument(std::string_view text, std::string_view contentType) {
  TRY_ASSIGN(json j, parse(text, "manifest"));
  std::string type = stringAt(j, "mediaType");
  if (type.empty()) {
    // Drops parameters: "application/json; charset=utf-8" becomes "application/json". Without a
    // semicolon find() gives npos and the whole text is kept.
    std::string_view ct = contentType.substr(0, contentType.find(';'));
    type = std::string(ct);
  }
  if (auto it = j.find("schemaVersion"); it != j.end() && it->is_number_integer() && it->get<int>() == 1)
    return Fail(invalid("manifest", "schema 1 manifests are not supported"));
  // A known media type decides alone, so a manifest type wins even when a "manifests" member is
  // present. With an unknown or empty type, such as "application/json" from a server, that member
  // makes the document an index, and without it the document is read as a manifest.
  bool index = isIndexType(type) || (!isManifestType(type) && j.contains("manifests"));
  Document doc;
  doc.isIndex = index;
  if (index) {
    doc.index.mediaType = type.empty() ? std::string(kOCIIndex) : type;
    auto it = j.find("manifests");
    if (it == j.end() || !it->is_array()) return Fail(invalid("index", "no manifests"));
    for (const auto& m : *it) {
      TRY_ASSIGN(auto d, parseDescriptor(m, "index"));
      doc.index.manifests.push_back(std::move(d));
    }
    return doc;
  }
  doc.manifest.mediaType = type.empty() ? std::string(kOCIManifest) : type;
  auto cfg = j.find("config");
  if (cfg == j.end()) return Fail(invalid("manifest", "no config"));
  TRY_ASSIGN(doc.manifest.config, parseDescriptor(*cfg, "manifest"));
  auto layers = j.find("layers");
  if (layers == j.end() || !layers->is_array()) return Fail(invalid("manifest", "no layers"));
  for (const auto& l : *layers) {
    TRY_ASSIGN(auto d, parseDescriptor(l, "manifest"));
    doc.manifest.layers.push_back(std::move(d));
  }
  return doc;
}

Expected<ImageConfig> ParseImageConfig(std::string_view text) {
  TRY_ASSIGN(json j, parse(text, "image configuration"));
  ImageConfig c;
  c.platform = Platform{stringAt(j, "os"), stringAt(j, "architecture"), stringAt(j, "variant")};
  if (auto rootfs = j.find("rootfs"); rootfs != j.end() && rootfs->is_object()) {
    if (auto ids = rootfs->find("diff_ids"); ids != rootfs->end() && ids->is_array()) {
      for (const auto& id : *ids) {
        // One bad entry fails the whole configuration, since diff IDs are matched to layers by
        // position and dropping one would shift those after it. A missing rootfs just leaves the
        // list empty.
        if (!id.is_string() || !IsValidDigest(id.get<std::string>()))
          return Fail(invalid("image configuration", "bad diff_id"));
        c.diffIDs.push_back(id.get<std::string>());
      }
    }
  }
  return c;
}

Expected<Descriptor> SelectPlatform(const Index& index, const Platform& want) {
  std::string have;
  for (const auto& d : index.manifests) {
    if (!d.platform) continue;
    const Platform& p = *d.platform;
    if (p.os == "unknown") continue;  // attestations
    // A variant missing on either side matches: linux/arm without a variant takes the first
    // linux/arm entry, be it v6 or v7, while a wanted v7 passes over v6. Order in the index
    // therefore decides between several matches.
    if (p.os == want.os && p.architecture == want.architecture &&
        (want.variant.empty() || p.variant.empty() || p.variant == want.variant))
      return d;
    have += (have.empty() ? "" : ", ") + p.str();
  }
  // An index without platforms (a plain list, as OCI layouts often hold) has one answer.
  if (index.manifests.size() == 1 && !index.manifests[0].platform) return index.manifests[0];
  return Fail(MakeError(ErrorKind::NoPlatform, "no image for " + want.str() + " in the index" +
                                                 (have.empty() ? "" : " (it has " + have + ")")));
}

Expected<std::vector<SaveEntry>> ParseSaveManifest(std::string_view text) {
  // The top level here is an array, which parse() would refuse.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Fail(invalid("manifest.json", "not a JSON array"));
  std::vector<SaveEntry> out;
  for (const auto& e : j) {
    if (!e.is_object()) return Fail(invalid("manifest.json", "entry is not an object"));
    SaveEntry s;
    s.config = stringAt(e, "Config");
    if (s.config.empty()) return Fail(invalid("manifest.json", "entry without Config"));
    // An untagged image may have null here, so missing tags are fine. Config and Layers are
    // strict, because without them the entry could not be read as an image.
    if (auto tags = e.find("RepoTags"); tags != e.end() && tags->is_array())
      for (const auto& t : *tags)
        if (t.is_string()) s.repoTags.push_back(t.get<std::string>());
    auto layers = e.find("Layers");
    if (layers == e.end() || !layers->is_array()) return Fail(invalid("manifest.json", "entry without Layers"));
    for (const auto& l : *layers) {
      if (!l.is_string()) return Fail(invalid("manifest.json", "layer is not a path"));
      s.layers.push_back(l.get<std::string>());
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tessary::image
