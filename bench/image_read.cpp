// Reads every layer of an image as an uncompressed tar stream and discards
// it: the image layer's share of an image analysis, for bench/image.
//
// Usage: tessary-image-read tarball PATH
//        tessary-image-read registry REFERENCE
//        tessary-image-read daemon REFERENCE
// Prints one line per layer: its digest and the uncompressed byte count.

#include <cstdio>
#include <string>

#include "image/daemon.h"
#include "image/registry.h"
#include "image/tarball.h"

using namespace tessary;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s tarball PATH | registry REFERENCE | daemon REFERENCE\n", argv[0]);
    return 2;
  }
  std::string source = argv[1], what = argv[2];
  Ctx ctx = Ctx::Background();
  Expected<image::Image> img = Fail("unknown source " + source);
  if (source == "tarball") {
    img = image::OpenTarball(what);
  } else if (source == "registry" || source == "daemon") {
    auto ref = image::ParseReference(what);
    if (!ref) {
      std::fprintf(stderr, "%s\n", ref.error().message().c_str());
      return 1;
    }
    if (source == "daemon") {
      img = image::OpenFromDaemon(ctx, *ref);
    } else {
      image::RegistryOptions opts;
      auto keychain = image::Keychain::Load();
      if (keychain) opts.keychain = *keychain;
      img = image::OpenFromRegistry(ctx, *ref, opts);
    }
  }
  if (!img) {
    std::fprintf(stderr, "%s\n", img.error().message().c_str());
    return 1;
  }
  for (const auto& layer : img->layers) {
    auto stream = layer.uncompressed(ctx);
    if (!stream) {
      std::fprintf(stderr, "%s\n", stream.error().message().c_str());
      return 1;
    }
    uint64_t total = 0;
    auto st = image::Drain(**stream, [&](const char*, size_t n) {
      total += n;
      return Status();
    });
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("%s %llu\n", layer.digest().c_str(), static_cast<unsigned long long>(total));
  }
  return 0;
}
