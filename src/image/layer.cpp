/*
 * Builds a layer's read path anew on each call: the source's raw bytes, the digest and size check,
 * then decompression for uncompressed(). The check must sit below the decompressor, because
 * digest_ and size_ describe the stored bytes.
 */
#include "image/layer.h"

#include "image/decompress.h"
#include "image/digest.h"

namespace tessary::image {

Layer::Layer(std::string digest, std::string diffID, int64_t size, std::string mediaType,
             std::shared_ptr<const BlobSource> source)
    : digest_(std::move(digest)),
      diffID_(std::move(diffID)),
      size_(size),
      mediaType_(std::move(mediaType)),
      source_(std::move(source)) {}

Expected<std::unique_ptr<Stream>> Layer::stored(const Ctx& ctx) const {
  TRY_ASSIGN(auto raw, source_->open(ctx));
  return VerifyingStream(std::move(raw), digest_, size_, "layer");
}

Expected<std::unique_ptr<Stream>> Layer::uncompressed(const Ctx& ctx) const {
  TRY_ASSIGN(auto checked, stored(ctx));
  return Decompress(std::move(checked));
}

}  // namespace tessary::image
