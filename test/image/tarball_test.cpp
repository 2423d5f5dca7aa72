/*
 * Opens image tarballs in several layouts with OpenTarball and compares what comes back, layer by
 * layer, with the plain and compressed layer files among the fixtures. Well-formed archives go
 * through load(), which reports a failed open and still hands back an Image. Damaged ones are made
 * at run time: the legacy tarball is unpacked, altered and packed again in a temporary directory.
 * That work runs external programs, so tar, gzip and sh must be available. Damage to a layer shows
 * up only when its stream is drained, not when the tarball is opened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "image/digest.h"
#include "image/errors.h"
#include "image/manifest.h"
#include "image/tarball.h"
#include "platform/process.h"
#include "support/testenv.h"

namespace tessary::image {
namespace {

using namespace tessary::image::testing;
namespace fs = std::filesystem;

std::string layerTar(const std::string& n) { return Slurp(Fixture("layers/" + n + ".tar")); }
std::string digestOfFile(const std::string& path) { return DigestOf(Slurp(path)); }

// A failed open is a non-fatal failure and yields an empty Image, so the test goes on; a caller
// that indexes layers must first assert how many there are.
Image load(const std::string& path, const TarballOptions& opts = {}) {
  auto img = OpenTarball(path, opts);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : Image{};
}

std::string run(const std::vector<std::string>& argv) {
  auto r = RunProcess(Ctx::Background(), argv);
  EXPECT_TRUE(r.ok()) << r.error.message() << r.output.err;
  return r.output.out;
}

// Every flavour yields the test image's three layers with identical tar
// streams; the gzip flavours agree on stored digests and sizes too.
TEST(TarballTest, EveryFlavourYieldsTheSameLayers) {
  // The facts are the digest of the stored file, the digest of the plain tar twice, and the stored
  // size. The legacy layout stores plain tars, so there all three digests are equal and the size
  // is that of the tar itself.
  std::vector<LayerFacts> gzipFacts, legacyFacts;
  for (const std::string n : {"0", "1", "2"}) {
    std::string tar = Fixture("layers/" + n + ".tar");
    gzipFacts.push_back({digestOfFile(tar + ".gz"), digestOfFile(tar), digestOfFile(tar),
                         static_cast<int64_t>(fs::file_size(tar + ".gz"))});
    legacyFacts.push_back({digestOfFile(tar), digestOfFile(tar), digestOfFile(tar), static_cast<int64_t>(fs::file_size(tar))});
  }
  for (const std::string flavour : {"oci.tar", "engine.tar"}) {
    SCOPED_TRACE(flavour);
    Image img = load(Fixture(flavour));
    EXPECT_EQ(FactsOf(img), gzipFacts);
    EXPECT_EQ(img.os, "linux");
    EXPECT_EQ(img.architecture, DefaultPlatform().architecture);
  }
  EXPECT_FALSE(load(Fixture("oci.tar")).manifestDigest.empty());
  Image legacy = load(Fixture("legacy.tar"));
  EXPECT_EQ(FactsOf(legacy), legacyFacts);
  EXPECT_EQ(load(Fixture("engine.tar")).configDigest, load(Fixture("oci.tar")).configDigest);
}

TEST(TarballTest, LinkedLegacyLayerReadsTheLinkedFile) {
  Image img = load(Fixture("legacy-linked.tar"));
  ASSERT_EQ(img.layers.size(), 3u);
  // Layer 2 has the content of layer 0, so both the bytes and the digest must repeat, while layer
  // 1 between them keeps its own.
  EXPECT_EQ(ReadUncompressed(img.layers[2]), layerTar("0"));
  EXPECT_EQ(img.layers[2].digest(), img.layers[0].digest());
  EXPECT_EQ(ReadUncompressed(img.layers[1]), layerTar("1"));
}

TEST(TarballTest, ZstdAndUncompressedLayers) {
  Image img = load(Fixture("zstd.tar"));
  ASSERT_EQ(img.layers.size(), 2u);
  EXPECT_EQ(img.layers[0].mediaType(), "application/vnd.oci.image.layer.v1.tar+zstd");
  // The digest covers the stored zstd bytes, whereas reading the layer gives the plain tar.
  EXPECT_EQ(img.layers[0].digest(), digestOfFile(Fixture("layers/0.tar.zst")));
  EXPECT_EQ(ReadUncompressed(img.layers[0]), layerTar("0"));
  EXPECT_EQ(ReadUncompressed(img.layers[1]), layerTar("1"));
}

TEST(TarballTest, NestedIndexResolvedToThePlatform) {
  Image native = load(Fixture("multi.tar"));
  ASSERT_EQ(native.layers.size(), 2u);
  EXPECT_EQ(ReadUncompressed(native.layers[1]), layerTar("1"));

  TarballOptions other;
  // Asks for an architecture the default platform is not: arm64 when the default is amd64,
  // otherwise amd64. The single "other" layer, against two for the default, shows which entry was
  // taken.
  other.platform = {"linux", DefaultPlatform().architecture == "amd64" ? "arm64" : "amd64", ""};
  Image img = load(Fixture("multi.tar"), other);
  ASSERT_EQ(img.layers.size(), 1u);
  EXPECT_EQ(ReadUncompressed(img.layers[0]), layerTar("other"));

  TarballOptions none;
  none.platform = {"linux", "s390x", ""};
  auto missing = OpenTarball(Fixture("multi.tar"), none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(KindOf(missing.error()), ErrorKind::NoPlatform);
  EXPECT_TRUE(missing.error().contains("no image for linux/s390x")) << missing.error().message();
}

TEST(TarballTest, ImagesChosenByTag) {
  TarballOptions tagged;
  tagged.tag = "tessary/test:1";
  EXPECT_EQ(load(Fixture("legacy.tar"), tagged).layers.size(), 3u);
  tagged.tag = "tessary/test:2";
  auto missing = OpenTarball(Fixture("legacy.tar"), tagged);
  ASSERT_FALSE(missing);
  EXPECT_EQ(KindOf(missing.error()), ErrorKind::NotFound);
}

// Builds a copy of the legacy tarball after `change` altered its unpacked tree.
template <class Change>
std::string alteredLegacy(const tessary::testing::TestDir& dir, Change change) {
  std::string tree = dir.path() + "/tree";
  fs::create_directories(tree);
  run({"tar", "-xf", Fixture("legacy.tar"), "-C", tree});
  change(tree);
  // The new archive lies beside the tree and not inside it, so tar does not pack its own output.
  std::string out = dir.path() + "/altered.tar";
  // Packing "." gives member names that start with "./", so the reader has to find manifest.json
  // under that spelling too.
  run({"tar", "-cf", out, "-C", tree, "."});
  return out;
}

// Finds the layer at index 1 by its size, that of layers/1.tar, since the directory names are not
// known here. This needs a size no other layer shares; with two matches the directory order would
// decide. Without a match the path is empty.
std::string firstLayerFile(const std::string& tree) {
  for (auto& e : fs::directory_iterator(tree))
    if (fs::exists(e.path() / "layer.tar") && fs::file_size(e.path() / "layer.tar") == fs::file_size(Fixture("layers/1.tar")))
      return (e.path() / "layer.tar").string();
  return "";
}

// A layer cut at a tar header boundary still reads as a valid, shorter
// archive; only its digest shows the loss.
TEST(TarballTest, LayerCutAtHeaderBoundaryOrChangedFailsItsDigest) {
  tessary::testing::TestDir dir;
  // 1024 bytes are two whole 512-byte tar blocks.
  auto cut = alteredLegacy(dir, [](const std::string& tree) { fs::resize_file(firstLayerFile(tree), 1024); });
  Image img = load(cut);
  ASSERT_EQ(img.layers.size(), 3u);
  auto s = img.layers[1].uncompressed(Ctx::Background());
  ASSERT_TRUE(s);
  // Opening the tarball and the stream both succeed; the mismatch can only come from draining,
  // because the digest is complete only after the last byte.
  auto st = Drain(**s, [](const char*, size_t) { return Status(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().contains("digest mismatch")) << st.error().message();

  tessary::testing::TestDir dir2;
  auto changed = alteredLegacy(dir2, [](const std::string& tree) {
    // Opening for reading and writing keeps the content; for writing alone it would truncate the
    // file.
    std::fstream f(firstLayerFile(tree), std::ios::in | std::ios::out | std::ios::binary);
    // Offset 600 lies in the second 512-byte block. One byte is overwritten and the length stays
    // the same, so a size check could not notice it.
    f.seekp(600);
    f.put('X');
  });
  Image img2 = load(changed);
  auto s2 = img2.layers[1].uncompressed(Ctx::Background());
  ASSERT_TRUE(s2);
  auto st2 = Drain(**s2, [](const char*, size_t) { return Status(); });
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().contains("digest mismatch")) << st2.error().message();
  EXPECT_TRUE(st2.error().contains(img2.layers[1].digest())) << st2.error().message();
}

TEST(TarballTest, BadTarballsFailClearly) {
  tessary::testing::TestDir dir;
  std::string whole = Slurp(Fixture("oci.tar"));
  auto write = [&](const std::string& name, const std::string& data) { return dir.write(name, data); };
  std::string gz = dir.path() + "/oci.tar.gz";
  // run() passes its arguments straight to a program, so the redirection needs a shell.
  run({"sh", "-c", "gzip -n -c '" + Fixture("oci.tar") + "' > '" + gz + "'"});
  std::string plain = dir.path() + "/plain.tar";
  dir.write("plain/readme.txt", "hello");
  run({"tar", "-cf", plain, "-C", dir.path() + "/plain", "."});

  // The 2048 bytes of text fill four tar blocks, so that file cannot be turned down merely for
  // being short, unlike the empty one.
  const std::pair<std::string, std::string> cases[] = {
      {dir.path() + "/missing.tar", "no such file or directory"},
      {write("empty.tar", ""), "not a tar archive"},
      {write("text.tar", std::string(2048, 'x')), "not a tar archive"},
      {write("cut.tar", whole.substr(0, whole.size() / 2)), "unexpected EOF"},
      {gz, "gzip-compressed; decompress it first"},
      {plain, "neither manifest.json nor index.json"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    auto img = OpenTarball(path);
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().contains(text)) << img.error().message();
    // These failures share the general kind; NotFound and NoPlatform are kept for archives that
    // were read but hold no matching image.
    EXPECT_EQ(KindOf(img.error()), ErrorKind::Other);
  }
}

}  // namespace
}  // namespace tessary::image
