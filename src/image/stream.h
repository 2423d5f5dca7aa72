#pragma once
// The pull-based byte stream every layer is read through.

#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>

#include "platform/error.h"

namespace tessary::image {

class Stream {
public:
  virtual ~Stream() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the stream. After a failure
  // the stream is unusable.
  virtual Expected<size_t> read(char* buf, size_t n) = 0;
  // Up to `max` bytes (max > 0) as a view that stays valid until the next
  // call; empty at the end of the stream. A stream that holds its bytes in a
  // buffer of its own lends them without copying; the default reads them
  // into one kept here.
  virtual Expected<std::string_view> readView(size_t max) {
    if (viewBufferSize_ < max) {
      viewBuffer_ = std::make_unique_for_overwrite<char[]>(max);
      viewBufferSize_ = max;
    }
    auto n = read(viewBuffer_.get(), max);
    if (!n) return Fail(n.error());
    return std::string_view(viewBuffer_.get(), *n);
  }

private:
  std::unique_ptr<char[]> viewBuffer_;
  size_t viewBufferSize_ = 0;
};

// Reads `stream` to its end, handing each chunk to `sink` (which returns a
// Status); the first failure of either wins.
template <class Sink>
Status Drain(Stream& stream, Sink&& sink, size_t bufferSize = 1u << 20) {
  static_assert(std::is_same_v<std::invoke_result_t<Sink&, const char*, size_t>, Status>, "a Drain sink returns Status");
  for (;;) {
    auto chunk = stream.readView(bufferSize);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return {};
    TRY_STATUS(sink(chunk->data(), chunk->size()));
  }
}

}  // namespace tessary::image
