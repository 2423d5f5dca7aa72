#pragma once
// An image layer's analysis kept in the verdict cache's store by the layer's
// content digest, so that a layer met again (the same image, or a rebuilt one
// that shares its lower layers) is neither read nor analysed again.
//
// What is kept is what the image's result took from the layer: the nested
// results of its archives, exactly as placed in the report, and the Python
// environments its walk found. The environments themselves are judged again
// on every run, against the whole unpacked image (its APK SBOM database, links
// into other layers), so nothing kept depends on another layer.
//
// The key covers the layer's digest (the uncompressed diff ID where the image
// names one, checked against the bytes before anything is stored under it;
// else the stored blob's digest, which the stream checks), the entry format,
// the build of tessary, and every setting the layer's results depend on.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/result.h"
#include "platform/disk_cache.h"
#include "platform/duration.h"
#include "platform/error.h"

namespace tessary::image {
class Layer;
}

namespace tessary::analyzer {

class Analyzer;
class VerdictCache;

// A Python environment found in a layer: its path below the layer directory
// and its kind ("venv" or "site-packages").
struct LayerEnvironment {
  std::string path;
  std::string envType;
  bool operator==(const LayerEnvironment&) const = default;
};

// What one layer adds to its image's result.
struct LayerAnalysis {
  std::vector<NestedResult> archives;  // placed below "!/layer-<n>"
  std::vector<LayerEnvironment> environments;
  bool operator==(const LayerAnalysis&) const = default;
};

struct CachedLayerAnalysis {
  LayerAnalysis analysis;
  Duration age{};
  bool fromShared = false;
};

// The digest a layer is kept by: its diff ID when the image names one, else
// its stored digest.
const std::string& LayerIdentity(const image::Layer& layer);

// The entry's bytes for the layer analysed at position `index` into
// `layerDir`: locations kept below the layer's own step, paths of the
// unpacked layer kept apart from the run's temporary root. Nothing when the
// analysis holds something that could not be placed again.
Expected<std::string> EncodeLayerAnalysis(const LayerAnalysis& analysis, size_t index, const std::string& layerDir);
// The analysis placed at `index` and `layerDir` of this run; fails on an
// entry that is damaged or of another format.
Expected<LayerAnalysis> DecodeLayerAnalysis(const std::string& entry, size_t index, const std::string& layerDir);

class LayerCache {
public:
  // Null when the analyzer keeps no verdict cache (--no-cache).
  static std::unique_ptr<LayerCache> For(const Analyzer& analyzer);

  // Bumped whenever what an entry holds, or what a key covers, changes.
  static constexpr int kFormat = 1;
  // Before every layer entry's key in the store.
  static constexpr const char* kKeyPrefix = "layer:";

  std::string key(const image::Layer& layer) const;
  std::optional<CachedLayerAnalysis> find(const std::string& key, size_t index, const std::string& layerDir,
                                          const std::string& what) const;
  // Kept until `expires`, or never once it has passed or the entry would be
  // too large for the store.
  Status store(const std::string& key, const LayerAnalysis& analysis, size_t index, const std::string& layerDir,
               WallClock::time_point expires) const;

  VerdictCache& verdicts() const { return *verdicts_; }

private:
  LayerCache(std::shared_ptr<VerdictCache> verdicts, std::string settings)
      : verdicts_(std::move(verdicts)), settings_(std::move(settings)) {}
  std::shared_ptr<VerdictCache> verdicts_;
  std::string settings_;  // what the key covers besides the layer
};

}  // namespace tessary::analyzer
