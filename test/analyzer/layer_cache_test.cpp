// A layer's entry: read back in another run, at another position of another
// image, exactly as it was placed; refused when it cannot be placed again;
// damage reads as no entry, never as another analysis.
#include <gtest/gtest.h>

#include <cmath>

#include "analyzer/layer_cache.h"

namespace tessary::analyzer {
namespace {

const std::string kOldDir = "/tmp/tessary-image-extraction-111111/layer-0";
const std::string kNewDir = "/tmp/tessary-image-extraction-222222/layer-3";

// A WAR holding a JAR, as the walk of layer 0 placed it, with texts naming
// the unpacked copy, and bytes no JSON string could carry.
LayerAnalysis sample(const std::string& dir, const std::string& step) {
  NestedResult jar;
  jar.Path = "/tmp/tessary-zip-extract-9/WEB-INF/lib/a.jar";
  jar.VerificationCoverage = 100;
  jar.Coordinates = "org.example:a:1.0";
  jar.VerificationMethods = {{"signature", "remote", dir + "/srv/app.war", "verified"}};
  jar.VerificationMethod = "signature verification";
  jar.Location = step + "/srv/app.war!/WEB-INF/lib/a.jar";
  jar.SHA256 = std::string(64, 'a');
  NestedResult war;
  war.Path = "srv/app\xff\xfe.war";
  war.VerificationCoverage = std::nan("");
  war.Details = "Found in " + dir + "/srv/app.war\nand again " + dir + "/srv";
  war.NestedResults = {jar};
  war.VerificationErrors = {{"network", "failed for " + dir + "/srv/app.war", "retry", dir + "/srv/app.war"}};
  war.Location = step + "/srv/app\xff\xfe.war";
  war.AnalysedPath = dir + "/srv/app.war";
  return {{war, NestedResult{}}, {{"usr/lib/python3.11/site-packages", "site-packages"}, {"", "venv"}}};
}

TEST(LayerEntry, PlacedAgainAtAnotherPositionAndDirectory) {
  auto entry = EncodeLayerAnalysis(sample(kOldDir, "!/layer-0"), 0, kOldDir);
  ASSERT_TRUE(entry) << entry.error().message();
  auto back = DecodeLayerAnalysis(*entry, 3, kNewDir);
  ASSERT_TRUE(back) << back.error().message();
  LayerAnalysis expected = sample(kNewDir, "!/layer-3");
  // NaN is no equal of itself: compared apart.
  EXPECT_TRUE(std::isnan(back->archives[0].VerificationCoverage));
  back->archives[0].VerificationCoverage = expected.archives[0].VerificationCoverage = 0;
  EXPECT_EQ(*back, expected);
}

TEST(LayerEntry, ALocationOutsideItsLayerIsNotKept) {
  LayerAnalysis analysis = sample(kOldDir, "!/layer-0");
  analysis.archives[0].NestedResults[0].Location = "!/layer-1/elsewhere.jar";
  EXPECT_FALSE(EncodeLayerAnalysis(analysis, 0, kOldDir));
}

TEST(LayerEntry, DamageReadsAsNoEntry) {
  auto entry = EncodeLayerAnalysis(sample(kOldDir, "!/layer-0"), 0, kOldDir);
  ASSERT_TRUE(entry);
  for (size_t cut = 0; cut < entry->size(); ++cut)
    EXPECT_FALSE(DecodeLayerAnalysis(entry->substr(0, cut), 0, kOldDir)) << "cut at " << cut;
  EXPECT_FALSE(DecodeLayerAnalysis(*entry + "x", 0, kOldDir));
  // A flipped bit fails the read, or (a padding bit of the compressed
  // stream) changes nothing: never another analysis.
  auto original = DecodeLayerAnalysis(*entry, 0, kOldDir);
  ASSERT_TRUE(original);
  original->archives[0].VerificationCoverage = 0;
  for (size_t at = 0; at < entry->size(); ++at) {
    std::string flipped = *entry;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    auto read = DecodeLayerAnalysis(flipped, 0, kOldDir);
    if (!read) continue;
    read->archives[0].VerificationCoverage = 0;
    EXPECT_EQ(*read, *original) << "byte " << at;
  }
  // Of another format: the version after the magic.
  std::string other = *entry;
  other[std::string("tessary layer\n").size()] = static_cast<char>(LayerCache::kFormat + 1);
  EXPECT_FALSE(DecodeLayerAnalysis(other, 0, kOldDir));
}

}  // namespace
}  // namespace tessary::analyzer
