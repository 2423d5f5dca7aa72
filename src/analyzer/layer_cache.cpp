/*
 * Turns a layer's analysis into a sealed entry of the verdict cache's store and back. The settings
 * are fixed once per cache object, each key joins them with the layer's digest, and callers pass
 * that key to find and store. Encoding and decoding also take the layer's position and directory,
 * which differ between runs. An entry that cannot be decoded counts as a miss.
 */
#include "analyzer/layer_cache.h"

#include "analyzer/analyzer.h"
#include "analyzer/kept_settings.h"
#include "analyzer/result_codec.h"
#include "analyzer/verdict_cache.h"
#include "image/layer.h"

namespace tessary::analyzer {
namespace {

constexpr std::string_view kMagic = "tessary layer\n";
// Larger entries are not kept: they would crowd out thousands of answers
// in the store's size bound, and near Redis' limit on one value.
constexpr size_t kMaxEntryBytes = size_t{32} << 20;

// The layer's own step in the locations of its items.
std::string layerStep(size_t index) { return InArchive("layer-" + std::to_string(index)); }

}  // namespace

const std::string& LayerIdentity(const image::Layer& layer) {
  return layer.diffID().empty() ? layer.digest() : layer.diffID();
}

// The order written here (directory, archives, environments, each list after its count) is the
// order DecodeLayerAnalysis reads; change both together and bump kFormat.
Expected<std::string> EncodeLayerAnalysis(const LayerAnalysis& analysis, size_t index, const std::string& layerDir) {
  codec::Placement p{layerStep(index), layerDir};
  codec::Writer w;
  // Written first because decoding needs the old directory before it can place the first nested
  // result.
  w.text(layerDir);
  w.number(analysis.archives.size());
  for (const auto& n : analysis.archives)
    if (!codec::WriteNested(w, n, p)) return Fail("a nested location lies outside its layer");
  w.number(analysis.environments.size());
  for (const auto& e : analysis.environments) {
    w.text(e.path);
    w.text(e.envType);
  }
  return codec::Seal(kMagic, LayerCache::kFormat, w.bytes());
}

Expected<LayerAnalysis> DecodeLayerAnalysis(const std::string& entry, size_t index, const std::string& layerDir) {
  auto opened = codec::Open(kMagic, LayerCache::kFormat, entry);
  if (!opened) return Fail(Error::Wrap(opened.error(), "layer entry"));
  const std::string& raw = *opened;
  codec::Reader r(raw);
  codec::Placement p{layerStep(index), layerDir};
  std::string keptDir;
  uint64_t count = 0;
  LayerAnalysis analysis;
  if (!r.text(keptDir) || keptDir.empty() || !r.count(count)) return Fail("damaged layer entry");
  analysis.archives.resize(count);
  for (auto& n : analysis.archives)
    if (!codec::ReadNested(r, n, p, keptDir)) return Fail("damaged layer entry");
  if (!r.count(count)) return Fail("damaged layer entry");
  analysis.environments.resize(count);
  // Only the two known kinds are accepted, so a damaged string cannot pass as an environment.
  for (auto& e : analysis.environments)
    if (!r.text(e.path) || !r.text(e.envType) || (e.envType != "venv" && e.envType != "site-packages"))
      return Fail("damaged layer entry");
  // Bytes left over mean the counts and the content disagree, so the entry is refused as a whole.
  if (!r.atEnd()) return Fail("damaged layer entry");
  return analysis;
}

std::unique_ptr<LayerCache> LayerCache::For(const Analyzer& a) {
  if (!a.verdictCache()) return nullptr;
  std::string settings = KeptAnalysisSettings(a, "image layer settings", kFormat);
  return std::unique_ptr<LayerCache>(new LayerCache(a.verdictCache(), std::move(settings)));
}

std::string LayerCache::key(const image::Layer& layer) const {
  // Apart from the answers' keys, so that the cache's statistics can count them.
  return kKeyPrefix + VerdictCache::Key({"image layer", settings_, LayerIdentity(layer)});
}

// The position and directory are this run's, not those of the run that stored the entry: a layer
// kept as layer-3 of one image and met as layer-5 of another is placed below "!/layer-5".
std::optional<CachedLayerAnalysis> LayerCache::find(const std::string& key, size_t index, const std::string& layerDir,
                                                    const std::string& what) const {
  auto hit = verdicts_->entry(key, what);
  if (!hit) return std::nullopt;
  auto analysis = DecodeLayerAnalysis(hit->value, index, layerDir);
  if (!analysis) return std::nullopt;
  return CachedLayerAnalysis{std::move(*analysis), hit->age, hit->fromShared};
}

Status LayerCache::store(const std::string& key, const LayerAnalysis& analysis, size_t index,
                         const std::string& layerDir, WallClock::time_point expires) const {
  TRY_ASSIGN(std::string entry, EncodeLayerAnalysis(analysis, index, layerDir));
  // Measured on the sealed entry: one of exactly 32 MiB is still kept, one byte more fails and
  // nothing is stored.
  if (entry.size() > kMaxEntryBytes) return Fail("the layer's entry is too large to keep");
  verdicts_->storeEntry(key, entry, expires);
  return {};
}

}  // namespace tessary::analyzer
