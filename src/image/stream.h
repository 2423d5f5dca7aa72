#pragma once
// The pull-based byte stream every layer is read through.

#include <cstddef>
#include <memory>

#include "platform/error.h"

namespace tessary::image {

class Stream {
public:
  virtual ~Stream() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the stream. After a failure
  // the stream is unusable.
  virtual Expected<size_t> read(char* buf, size_t n) = 0;
};

// Reads `stream` to its end, handing each chunk to `sink`; the first failure of either wins.
template <class Sink>
Status Drain(Stream& stream, Sink&& sink, size_t bufferSize = 1u << 20) {
  auto buf = std::make_unique<char[]>(bufferSize);
  for (;;) {
    auto n = stream.read(buf.get(), bufferSize);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto err = sink(buf.get(), *n)) return Fail(err);
  }
}

}  // namespace tessary::image
