#pragma once
// Byte streams for the TAR-based analyses: a file descriptor or a memory
// block, a gzip decompressor that continues across concatenated members, and
// a TAR reader (libarchive) over any of them. Failures read the way callers
// look for them: "invalid header", "unexpected EOF", "invalid tar header".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/gzip.h"

namespace tessary::archive {

// The platform's pull-style source (platform/gzip.h).
using ByteSource = tessary::ByteSource;

// Reads from a descriptor it does not own.
class FdSource final : public ByteSource {
public:
  explicit FdSource(int fd) : fd_(fd) {}
  Expected<size_t> read(char* buf, size_t n) override;

private:
  int fd_;
};

// Reads bytes [begin, end) of a descriptor it does not own, by position
// (pread), so it neither uses nor moves the descriptor's offset. A file
// found shorter than `end` (cut while it is read) fails with
// "unexpected EOF" instead of ending the stream early.
class FileRangeSource final : public ByteSource {
public:
  FileRangeSource(int fd, uint64_t begin, uint64_t end) : fd_(fd), pos_(begin), end_(end) {}
  Expected<size_t> read(char* buf, size_t n) override;

private:
  int fd_;
  uint64_t pos_, end_;
};

// Reads a block of memory it does not own.
class MemorySource final : public ByteSource {
public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Expected<size_t> read(char* buf, size_t n) override;
  std::string_view remaining() const { return data_.substr(pos_); }

private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Gzip decompression of a stream of one or more members. After a member
// ends, a following gzip header starts the next one; anything else ends the
// stream. A member cut short fails with "unexpected EOF".
class GzipSource final : public ByteSource {
public:
  // Reads the first member's header. Fails with "gzip: invalid header" (not
  // gzip), "unexpected EOF" (cut inside the header) or "EOF" (empty input).
  static Expected<std::unique_ptr<GzipSource>> Open(ByteSource& input);
  // The same over a memory block, decompressed in place without copying.
  static Expected<std::unique_ptr<GzipSource>> Open(std::string_view data);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  Expected<size_t> read(char* buf, size_t n) override;
  Status close();

private:
  explicit GzipSource(std::unique_ptr<GzipMembers> members) : members_(std::move(members)) {}
  std::unique_ptr<GzipMembers> members_;
};

// The number of bytes of the gzip member that starts at the beginning of
// `input`, found by decoding it; nothing when no whole, valid member starts
// there. Failures to read the input are returned.
Expected<std::optional<uint64_t>> GzipMemberEnd(ByteSource& input);

struct TarEntry {
  enum class Kind { Regular, Directory, Other };  // Other: links, devices, pipes
  std::string name;
  Kind kind = Kind::Other;
  int64_t size = 0;
};

// A TAR stream read entry by entry (ustar, pax and GNU forms). A stream that
// simply ends at a header boundary ends the archive, as the fragments inside
// APK packages do.
class TarReader {
public:
  explicit TarReader(ByteSource& source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry; false at the end of the archive.
  Expected<bool> next(TarEntry& entry);

  // Copies the current entry's data to `fd` (`dest` names it in errors), at
  // most `limit` bytes when `limit` is above 0, checking `ctx` between
  // chunks. Read failures are returned as they are; write failures as
  // "write <dest>: ...".
  Expected<uint64_t> copyTo(int fd, const std::string& dest, uint64_t limit, const Ctx& ctx);

  // Feeds the current entry's data to `sink` chunk by chunk.
  Status forEachChunk(const std::function<void(std::string_view)>& sink);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::archive
