#pragma once
// The JSON documents of images: manifests and indexes in their OCI and Docker
// media types, image configurations, and the manifest.json of `docker save`.
// Parsing fails (kind Other) with "invalid <what>: <why>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tessary::image {

inline constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";

struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
  // "os/architecture[/variant]".
  std::string str() const;
};

// The platform an index is resolved to: linux and the architecture this program was built for.
Platform DefaultPlatform();

struct Descriptor {
  std::string mediaType;
  std::string digest;
  int64_t size = -1;
  std::optional<Platform> platform;
  std::string refName;  // the "org.opencontainers.image.ref.name" annotation
};

struct Manifest {
  std::string mediaType;
  Descriptor config;
  std::vector<Descriptor> layers;
};

struct Index {
  std::string mediaType;
  std::vector<Descriptor> manifests;
};

// A manifest or an index, told by its media type (the document's own, else
// `contentType`), else by its members.
struct Document {
  bool isIndex = false;
  Manifest manifest;
  Index index;
};
Expected<Document> ParseDocument(std::string_view json, std::string_view contentType = {});

struct ImageConfig {
  Platform platform;
  std::vector<std::string> diffIDs;  // rootfs.diff_ids, base layer first
};
Expected<ImageConfig> ParseImageConfig(std::string_view json);

// The first manifest of `index` made for `want` (a missing variant matches
// any). Fails (kind NotFound) with "no image for <platform> in the index (it has …)".
Expected<Descriptor> SelectPlatform(const Index& index, const Platform& want);

// One image of the manifest.json that `docker save` writes.
struct SaveEntry {
  std::string config;                  // member path of the configuration
  std::vector<std::string> repoTags;
  std::vector<std::string> layers;     // member paths, base layer first
};
Expected<std::vector<SaveEntry>> ParseSaveManifest(std::string_view json);

}  // namespace tessary::image
