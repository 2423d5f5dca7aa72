#pragma once
// Pull-style byte sources and gzip decompression of one or more concatenated
// members over one. After a member ends, a following gzip magic starts the
// next; anything else ends the stream (it is not read).

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary {

class ByteSource {
public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes; 0 at the end of the stream.
  virtual Expected<size_t> read(char* buf, size_t n) = 0;
};

// What went wrong in the compressed data, carried by the errors of
// GzipMembers so that callers can word it their own way. Failures of the
// source are passed on as they are, without this.
struct GzipFailure {
  enum class Kind {
    UnexpectedEOF,  // "unexpected EOF": a member or header cut short
    NotGzip,        // "gzip: invalid header" (also zlib's header complaints)
    Checksum,       // "gzip: invalid checksum"
    Corrupt,        // "gzip: corrupt input (<zlib's text>)"
    Internal,       // zlib could not start, reset or run: out of memory and the like
  };
  Kind kind;
  std::string zlibMessage;  // zlib's own text, when it gave one
};

class GzipMembers final : public ByteSource {
public:
  // Reads from `source`, which must outlive this.
  static Expected<std::unique_ptr<GzipMembers>> Over(ByteSource& source);
  // Decompresses `data` in place, without copying it; it must outlive this.
  static Expected<std::unique_ptr<GzipMembers>> OverMemory(std::string_view data);
  ~GzipMembers() override;
  GzipMembers(const GzipMembers&) = delete;
  GzipMembers& operator=(const GzipMembers&) = delete;

  // Checks that a member header starts here; fails with "EOF" on empty input.
  Status expectHeader();
  Expected<size_t> read(char* buf, size_t n) override;
  // Releases the decompressor; reads return 0 afterwards.
  void close();

private:
  struct Impl;
  explicit GzipMembers(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary
