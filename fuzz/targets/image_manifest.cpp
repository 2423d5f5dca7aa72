// Image manifests and indexes (with and without a content type), image
// configurations and the manifest.json of saved images: a value or an error,
// and choosing a platform from any index answers without failing.
#include <array>
#include <string_view>

#include "../support.h"
#include "image/manifest.h"

using tessary::fuzz::Check;
using namespace tessary::image;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tessary::fuzz::AsText(data, size);
  static const std::array<std::string_view, 5> contentTypes = {"", kOCIManifest, kOCIIndex, kDockerManifest,
                                                               kDockerManifestList};
  for (std::string_view type : contentTypes) {
    auto doc = ParseDocument(text, type);
    if (!doc) {
      Check(!doc.error().message().empty(), "an error without a text");
      continue;
    }
    if (doc->isIndex) {
      if (auto chosen = SelectPlatform(doc->index, DefaultPlatform())) {
        Check(chosen->platform.has_value() || doc->index.manifests.size() > 0, "a platform chosen from nothing");
      }
    }
  }
  if (auto config = ParseImageConfig(text)) (void)config->platform.str();
  if (auto saved = ParseSaveManifest(text)) {
    for (const auto& entry : *saved) (void)entry.layers.size();
  }
  return 0;
}
