#pragma once
// Images in image tarballs: the legacy `docker save` layout (manifest.json,
// <id>/layer.tar, layers that are links to another layer's file), the layout
// newer engines write (an OCI layout plus a manifest.json naming
// blobs/sha256/…), and plain OCI image-layout archives (oci-layout,
// index.json, nested indexes). The tarball is indexed once and never
// unpacked: layers are read from it in place, through its own index files.

#include <string>

#include "image/layer.h"
#include "image/manifest.h"

namespace tessary::image {

struct TarballOptions {
  // The image to take when the tarball holds several ("app:1.0"); empty:
  // the only one (an index is resolved to `platform`).
  std::string tag;
  Platform platform = DefaultPlatform();
};

// Loads the image in the tarball at `path`. Fails (kind Other, NotFound for a
// tag or platform it does not hold) with a text that names the path.
Expected<Image> OpenTarball(const std::string& path, const TarballOptions& options = {});

}  // namespace tessary::image
