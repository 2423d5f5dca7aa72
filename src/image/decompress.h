#pragma once
// Layer decompression chosen by the stream's own first bytes (gzip, zstd, or
// none), so a media type that lies or is missing does not matter.

#include <memory>

#include "image/stream.h"

namespace tessary::image {

enum class Compression { None, Gzip, Zstd };

// The uncompressed form of `stored`. gzip streams may hold several members,
// zstd streams several frames. A stream cut short fails with "unexpected EOF";
// `stored` is always read to its end, so a verifying stream below sees it all.
Expected<std::unique_ptr<Stream>> Decompress(std::unique_ptr<Stream> stored);

}  // namespace tessary::image
