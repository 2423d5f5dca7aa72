/*
 * Finds one image in a tarball and describes it as an Image whose layers are opened later,
 * straight from the archive. OpenTarball runs a short-lived Loader: it turns away a compressed
 * file, builds the tar index, then takes the manifest.json path if that member exists and the
 * index.json path otherwise. Both paths pick one entry, read its configuration and add one
 * MemberBlob per layer. JSON documents are read whole under a size cap, while layers are streams;
 * each MemberBlob shares the index, so an Image stays readable after its Loader is gone.
 */
#include "image/tarball.h"

#include <fcntl.h>
#include <unistd.h>

#include "image/digest.h"
#include "image/errors.h"
#include "image/reference.h"
#include "image/tar_index.h"
#include "platform/fd.h"
#include "platform/strings.h"

namespace tessary::image {
namespace {

// 8 MiB, or 8,388,608 bytes: the cap readDocument passes on for text that is held in memory.
// Layers do not go through it, so they may be larger.
constexpr size_t kMaxDocument = 8u << 20;  // manifests, indexes, configurations
// loadLayout lets depths 0 to 8 through, so at most nine blobs are read: eight nested indexes and
// then a manifest.
constexpr int kMaxIndexDepth = 8;

constexpr std::string_view kLegacyLayerType = "application/vnd.docker.image.rootfs.diff.tar";
constexpr std::string_view kGzipLayerType = "application/vnd.docker.image.rootfs.diff.tar.gzip";
constexpr std::string_view kZstdLayerType = "application/vnd.oci.image.layer.v1.tar+zstd";

// Each open() asks the index for a stream of the named member. The shared pointer keeps the index
// alive for as long as a layer refers to it.
class MemberBlob final : public BlobSource {
public:
  MemberBlob(std::shared_ptr<const TarIndex> index, std::string name) : index_(std::move(index)), name_(std::move(name)) {}
  Expected<std::unique_ptr<Stream>> open(const Ctx& ctx) const override { return index_->open(ctx, name_); }

private:
  std::shared_ptr<const TarIndex> index_;
  std::string name_;
};

// Splits at the first colon: "sha256:ab12" becomes "blobs/sha256/ab12".
std::string blobPath(const std::string& digest) {
  auto colon = digest.find(':');
  return "blobs/" + digest.substr(0, colon) + "/" + digest.substr(colon + 1);
}

// "blobs/sha256/<hex>" names its own digest; other paths do not.
std::string digestFromBlobPath(const std::string& member) {
  std::string n = NormalizeMemberName(member);
  auto parts = strings::Split(n, "/");
  // Both tests must pass, so "<id>/layer.tar", with two parts, gives "" and the caller has to get
  // the digest another way.
  if (parts.size() == 3 && parts[0] == "blobs") {
    std::string d = parts[1] + ":" + parts[2];
    if (IsValidDigest(d)) return d;
  }
  return "";
}

class Loader {
public:
  Loader(std::string path, const TarballOptions& opts) : path_(std::move(path)), opts_(opts) {}

  Expected<Image> load() {
    TRY_STATUS(refuseCompressed());
    TRY_ASSIGN(index_, TarIndex::Open(path_));
    // manifest.json is looked for first, so an archive that holds both files goes through
    // loadSaved, which leaves manifestDigest unset.
    if (index_->find("manifest.json")) return loadSaved();
    if (index_->find("index.json")) return loadLayout();
    return Fail(fail("not an image tarball: it holds neither manifest.json nor index.json"));
  }

private:
  Error fail(const std::string& why, ErrorKind kind = ErrorKind::Other, Error cause = {}) const {
    return MakeError(kind, path_ + ": " + why, std::move(cause));
  }

  // A compressed tarball could only be read front to back, layer by layer again.
  Status refuseCompressed() const {
    auto fd = OpenFile(path_, O_RDONLY);
    if (!fd) return {};  // TarIndex reports it
    unsigned char magic[4] = {};
    ssize_t n = ::pread(fd->get(), magic, sizeof magic, 0);
    // A very short file or a failed read (n is -1) matches neither test, and load() goes on to
    // TarIndex::Open.
    if (n >= 2 && magic[0] == 0x1f && magic[1] == 0x8b)
      return Fail(fail("the image tarball is gzip-compressed; decompress it first (gzip -d)"));
    if (n >= 4 && magic[0] == 0x28 && magic[1] == 0xb5 && magic[2] == 0x2f && magic[3] == 0xfd)
      return Fail(fail("the image tarball is zstd-compressed; decompress it first (zstd -d)"));
    return {};
  }

  Expected<std::string> readDocument(const std::string& member) const {
    auto data = index_->readAll(member, kMaxDocument);
    if (!data) return Fail(data.error());
    return *data;
  }

  // The content is checked against the digest that named it before a caller parses it; `what`
  // tells the reader of an error which document failed.
  Expected<std::string> readBlob(const Descriptor& d, const std::string& what) const {
    TRY_ASSIGN(auto data, readDocument(blobPath(d.digest)));
    TRY_STATUS(CheckDigest(data, d.digest, path_ + ": " + what));
    return data;
  }

  // The first bytes of a member tell its compression.
  Expected<std::string> sniffType(const std::string& member) const {
    TRY_ASSIGN(auto s, index_->open(Ctx::Background(), member));
    char magic[4] = {};
    size_t got = 0;
    // read() may return fewer bytes than asked for, so the loop goes on until four are in or the
    // member ends. A member too short for a magic number falls through to the uncompressed type.
    while (got < sizeof magic) {
      TRY_ASSIGN(size_t n, s->read(magic + got, sizeof magic - got));
      if (n == 0) break;
      got += n;
    }
    auto* p = reinterpret_cast<unsigned char*>(magic);
    if (got >= 2 && p[0] == 0x1f && p[1] == 0x8b) return std::string(kGzipLayerType);
    if (got >= 4 && p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd) return std::string(kZstdLayerType);
    return std::string(kLegacyLayerType);
  }

  // Feeds the member to the hasher piece by piece, so a large layer is not held in memory; the
  // cost is one full read.
  Expected<std::string> hashMember(const std::string& member) const {
    TRY_ASSIGN(auto s, index_->open(Ctx::Background(), member));
    Hasher h;
    TRY_STATUS(Drain(*s, [&](const char* p, size_t n) -> Status {
      h.update(p, n);
      return {};
    }));
    return h.finish();
  }

  bool tagMatches(const std::vector<std::string>& names) const {
    auto want = ParseReference(opts_.tag);
    for (const auto& n : names) {
      // The exact text is compared first, so a tag that does not parse can still match. Otherwise
      // both sides are compared in the form str() gives, which lets two spellings of one reference
      // agree.
      if (n == opts_.tag) return true;
      auto have = ParseReference(n);
      if (want && have && have->str() == want->str()) return true;
    }
    return false;
  }

  Expected<Image> loadSaved() {
    TRY_ASSIGN(auto text, readDocument("manifest.json"));
    TRY_ASSIGN(auto entries, ParseSaveManifest(text));
    const SaveEntry* chosen = nullptr;
    if (!opts_.tag.empty()) {
      // The loop runs to the end, so when several entries carry the tag the last one is taken.
      for (const auto& e : entries)
        if (tagMatches(e.repoTags)) chosen = &e;
      if (!chosen) return Fail(fail("no image tagged \"" + opts_.tag + "\" in the tarball", ErrorKind::NotFound));
    } else if (entries.size() == 1) {
      chosen = &entries[0];
    } else {
      return Fail(fail("the tarball holds " + std::to_string(entries.size()) + " images; name one by its tag"));
    }

    Image img;
    TRY_ASSIGN(auto configText, readDocument(chosen->config));
    // A blob path states the digest its content must have, so that is checked below. Another path
    // states none, and the digest is computed from the text instead.
    img.configDigest = digestFromBlobPath(chosen->config);
    if (img.configDigest.empty()) img.configDigest = DigestOf(configText);
    else TRY_STATUS(CheckDigest(configText, img.configDigest, path_ + ": image configuration"));
    TRY_ASSIGN(auto config, ParseImageConfig(configText));
    img.os = config.platform.os;
    img.architecture = config.platform.architecture;
    // Layers and diff IDs are paired by position, and this check keeps config.diffIDs[i] within
    // bounds in the loop below.
    if (config.diffIDs.size() != chosen->layers.size())
      return Fail(fail("manifest.json lists " + std::to_string(chosen->layers.size()) + " layers, the configuration " +
                       std::to_string(config.diffIDs.size())));

    for (size_t i = 0; i < chosen->layers.size(); ++i) {
      const std::string& member = chosen->layers[i];
      const TarMember* m = index_->find(member);
      if (!m) return Fail(fail("layer \"" + member + "\" named by manifest.json is missing"));
      TRY_ASSIGN(auto type, sniffType(member));
      // Uncompressed layers are their own diff; a compressed legacy layer
      // without a blob name is hashed once here to learn its digest.
      std::string digest = digestFromBlobPath(member);
      if (digest.empty() && type == kLegacyLayerType) digest = config.diffIDs[i];
      if (digest.empty()) {
        TRY_ASSIGN(digest, hashMember(member));
      }
      img.layers.emplace_back(digest, config.diffIDs[i], m->size, type, std::make_shared<MemberBlob>(index_, member));
    }
    return img;
  }

  Expected<Image> loadLayout() {
    TRY_ASSIGN(auto text, readDocument("index.json"));
    TRY_ASSIGN(auto doc, ParseDocument(text, kOCIIndex));
    if (!doc.isIndex) return Fail(fail("invalid index.json: not an index"));
    Index index = doc.index;

    // The top index may list several images by name; nested ones are resolved by platform.
    Descriptor chosen;
    if (!opts_.tag.empty()) {
      bool found = false;
      // `found` makes the first match win, and descriptors without a name are passed over.
      for (const auto& d : index.manifests)
        if (!found && !d.refName.empty() && (tagMatches({d.refName}) || d.refName == opts_.tag)) chosen = d, found = true;
      if (!found) return Fail(fail("no image named \"" + opts_.tag + "\" in the tarball", ErrorKind::NotFound));
    } else if (index.manifests.size() == 1) {
      // A sole entry is taken without comparing its platform. If it is an index, the platform is
      // chosen in the loop further down.
      chosen = index.manifests[0];
    } else {
      auto d = SelectPlatform(index, opts_.platform);
      if (!d) {
        // When no entry states a platform, a platform error would not help the user, so the
        // message asks for a tag instead.
        bool anyPlatform = std::any_of(index.manifests.begin(), index.manifests.end(), [](const Descriptor& x) { return x.platform.has_value(); });
        if (!anyPlatform)
          return Fail(fail("the tarball holds " + std::to_string(index.manifests.size()) + " images; name one by its tag"));
        return Fail(fail(d.error().message(), KindOf(d.error())));
      }
      chosen = *d;
    }

    Image img;
    for (int depth = 0;; ++depth) {
      if (depth > kMaxIndexDepth) return Fail(fail("indexes nested too deeply"));
      TRY_ASSIGN(auto blob, readBlob(chosen, "manifest"));
      TRY_ASSIGN(auto inner, ParseDocument(blob, chosen.mediaType));
      // An index replaces `chosen` with its entry for the platform and goes round again; a
      // manifest completes the image and returns.
      if (inner.isIndex) {
        auto d = SelectPlatform(inner.index, opts_.platform);
        if (!d) return Fail(fail(d.error().message(), KindOf(d.error())));
        chosen = *d;
        continue;
      }
      img.manifestDigest = chosen.digest;
      TRY_ASSIGN(auto configText, readBlob(inner.manifest.config, "image configuration"));
      TRY_ASSIGN(auto config, ParseImageConfig(configText));
      img.configDigest = inner.manifest.config.digest;
      img.os = config.platform.os;
      img.architecture = config.platform.architecture;
      for (size_t i = 0; i < inner.manifest.layers.size(); ++i) {
        const Descriptor& l = inner.manifest.layers[i];
        const TarMember* m = index_->find(blobPath(l.digest));
        if (!m) return Fail(fail("layer " + l.digest + " is missing"));
        // Both sizes are known already, so a layer of the wrong length is refused without reading
        // its content.
        if (m->size != l.size)
          return Fail(fail("layer " + l.digest + ": size mismatch: the manifest says " + std::to_string(l.size) +
                           " bytes, the tarball holds " + std::to_string(m->size)));
        // Here the counts may differ, unlike in loadSaved: with three layers and two diff IDs, the
        // third layer gets "".
        std::string diffID = i < config.diffIDs.size() ? config.diffIDs[i] : "";
        img.layers.emplace_back(l.digest, diffID, l.size, l.mediaType, std::make_shared<MemberBlob>(index_, blobPath(l.digest)));
      }
      return img;
    }
  }

  std::string path_;
  TarballOptions opts_;
  std::shared_ptr<const TarIndex> index_;
};

}  // namespace

Expected<Image> OpenTarball(const std::string& path, const TarballOptions& options) {
  return Loader(path, options).load();
}

}  // namespace tessary::image
