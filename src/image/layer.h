#pragma once
// An image as this layer hands it out: its layers in order (base first), each
// with its stored digest and size, the digest of its uncompressed content when
// the image's configuration names it, and its stored and uncompressed streams.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/stream.h"
#include "platform/context.h"

namespace tessary::image {

// Where a layer's stored bytes come from; opened anew for every read.
class BlobSource {
public:
  virtual ~BlobSource() = default;
  // The stored bytes, not yet checked against their digest.
  virtual Expected<std::unique_ptr<Stream>> open(const Ctx& ctx) const = 0;
};

class Layer {
public:
  Layer(std::string digest, std::string diffID, int64_t size, std::string mediaType,
        std::shared_ptr<const BlobSource> source);

  // Digest of the stored (possibly compressed) bytes.
  const std::string& digest() const { return digest_; }
  // Digest of the uncompressed tar, from the image configuration ("" when unknown).
  const std::string& diffID() const { return diffID_; }
  // Stored size in bytes.
  int64_t size() const { return size_; }
  const std::string& mediaType() const { return mediaType_; }

  // The stored bytes, checked against digest() and size() as they stream:
  // the stream fails at its end when they differ.
  Expected<std::unique_ptr<Stream>> stored(const Ctx& ctx) const;
  // The uncompressed tar stream (gzip, zstd or none, told by the bytes
  // themselves), read from the checked stored stream: it never ends
  // successfully unless the stored bytes matched their digest.
  Expected<std::unique_ptr<Stream>> uncompressed(const Ctx& ctx) const;

private:
  std::string digest_;
  std::string diffID_;
  int64_t size_;
  std::string mediaType_;
  std::shared_ptr<const BlobSource> source_;
};

struct Image {
  std::string manifestDigest;  // "" for a tarball that holds no manifest of its own
  std::string configDigest;    // the image ID
  std::string os;              // from the configuration ("linux")
  std::string architecture;    // ("amd64")
  std::vector<Layer> layers;   // base layer first
};

}  // namespace tessary::image
