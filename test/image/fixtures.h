#pragma once
// The image fixtures of make-images, built once per build tree (beside the
// test executable, rebuilt when the script changes) and shared by the tests,
// and small helpers to read a whole layer.

#include <string>
#include <vector>

#include "image/layer.h"

namespace tessary::image::testing {

// The directory make-images filled (see its header for the files).
const std::string& Fixtures();
// Fixtures() + "/" + name.
std::string Fixture(const std::string& name);

// The whole content of a file ("" when missing).
std::string Slurp(const std::string& path);

// The uncompressed tar stream of `layer`, read whole; fails the test on error.
std::string ReadUncompressed(const Layer& layer);

// What a layer is, for comparing sources: digest, diff ID, size and the digest of its tar stream.
struct LayerFacts {
  std::string digest, diffID, tarDigest;
  int64_t size = 0;
  bool operator==(const LayerFacts&) const = default;
};
std::vector<LayerFacts> FactsOf(const Image& image);

// Copies `from` to `to`, replacing `to`.
void CopyFile(const std::string& from, const std::string& to);

}  // namespace tessary::image::testing
