// Image tarballs: the TAR index built from the headers alone (ustar, GNU long
// names, pax paths and sizes, links resolved through the index), members read
// whole and as streams in place, and the image loaded from it (`docker save`
// and OCI layouts, their manifests, indexes and configurations, each layer's
// stored and uncompressed stream). A value or an error with a text; a member
// never yields more bytes than the index says it holds.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "../support.h"
#include "image/tar_index.h"
#include "image/tarball.h"

using tessary::fuzz::Check;
using namespace tessary;
using namespace tessary::image;

namespace {

constexpr size_t kReadLimit = 1 << 16;

// Reads the member `name` both ways and checks they agree with its entry.
void ReadMember(const TarIndex& index, const std::string& name) {
  const TarMember* member = index.find(name);
  auto whole = index.readAll(name, kReadLimit);
  if (!member) {
    Check(!whole, "a member read that the index does not hold");
    return;
  }
  Check(member->kind == TarMember::Kind::File, "a link or directory found as a regular file");
  Check(member->size >= 0 && member->offset >= 0, "a member of negative size or offset");
  if (whole) Check(whole->size() == static_cast<size_t>(member->size), "a member read whole at another size");
  else Check(!whole.error().message().empty(), "an error without a text");

  auto stream = index.open(Ctx::Background(), name);
  if (!stream) return;
  uint64_t streamed = 0;
  auto drained = Drain(**stream, [&](const char*, size_t n) {
    streamed += n;
    return Status{};
  }, 4096);
  Check(streamed <= static_cast<uint64_t>(member->size), "more bytes streamed than the member holds");
  if (drained) Check(streamed == static_cast<uint64_t>(member->size), "a member streamed short without an error");
}

// Every layer's stored and uncompressed bytes, to their end or their first failure.
void ReadLayers(const Image& image) {
  size_t layers = 0;
  for (const Layer& layer : image.layers) {
    if (++layers > 8) break;
    for (bool uncompressed : {false, true}) {
      auto stream = uncompressed ? layer.uncompressed(Ctx::Background()) : layer.stored(Ctx::Background());
      if (!stream) {
        Check(!stream.error().message().empty(), "an error without a text");
        continue;
      }
      auto drained = Drain(**stream, [](const char*, size_t) { return Status{}; }, 4096);
      if (!drained) Check(!drained.error().message().empty(), "an error without a text");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessary::fuzz::Scratch scratch;
  std::string path = scratch.write("image.tar", tessary::fuzz::AsText(data, size));

  if (auto index = TarIndex::Open(path)) {
    static const std::array<std::string, 4> fixed = {"manifest.json", "index.json", "oci-layout", "missing"};
    for (const auto& name : fixed) ReadMember(**index, name);
    // The first header's own name, so that the fuzzer reaches any member and its links.
    if (size >= 100) {
      std::string first(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), 100));
      ReadMember(**index, NormalizeMemberName(first));
    }
  } else {
    Check(!index.error().message().empty(), "an error without a text");
  }

  if (auto image = OpenTarball(path)) {
    ReadLayers(*image);
  } else {
    Check(!image.error().message().empty(), "an error without a text");
  }
  return 0;
}
