/*
 * Decompresses concatenated gzip members with zlib, taking compressed bytes from a ByteSource
 * through a buffer or from a view in memory. The header check, the search for a next member and
 * inflate all share the unread input that fill keeps in the z_stream, so peeking at a header
 * consumes nothing. Reading alternates between inflating the open member and, once it has ended,
 * looking for another one.
 */
#include "platform/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessary {
namespace {

constexpr size_t kChunk = 256 * 1024;

Error failure(GzipFailure::Kind kind, std::string text, std::string zlibMessage = {}) {
  return Error::Typed(GzipFailure{kind, std::move(zlibMessage)}, std::move(text));
}

Error unexpectedEOF() { return failure(GzipFailure::Kind::UnexpectedEOF, "unexpected EOF"); }

}  // namespace

struct GzipMembers::Impl {
  // Input comes from `input` through `buffer`, or straight from `memory`.
  // Either way zs.next_in/zs.avail_in are the bytes not consumed yet.
  ByteSource* input = nullptr;
  std::vector<unsigned char> buffer;
  std::string_view memory;
  bool inputDone = false;

  z_stream zs{};
  bool zInit = false;
  // Starts true so that the first read goes straight to inflate; only later members pass through
  // nextMemberFollows and inflateReset.
  bool memberOpen = true;  // inside a member (its end not reached yet)
  bool finished = false;   // no further member follows

  ~Impl() {
    if (zInit) inflateEnd(&zs);
  }

  Status init() {
    // 16 + window bits: gzip wrapper only, checked and stripped by zlib.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
      return Fail(failure(GzipFailure::Kind::Internal, "gzip: cannot initialise decompressor"));
    // Set only after success, so that the destructor never calls inflateEnd on a stream that was
    // not initialised.
    zInit = true;
    return {};
  }

  // Makes at least `want` unconsumed bytes available when the input has them.
  Status fill(size_t want) {
    // Reaching the end of the input is no error here: the call succeeds with fewer than `want`
    // bytes, so callers must check avail_in themselves.
    while (zs.avail_in < want && !inputDone) {
      if (!input) {
        // Memory: widen the window (zlib counts in 32 bits).
        size_t used = static_cast<size_t>(reinterpret_cast<const char*>(zs.next_in) - memory.data()) + zs.avail_in;
        // The window is capped at 1 GiB. With 3 GiB in memory the first call exposes 1 GiB; once
        // that is consumed, `used` is 1 GiB and the next GiB is added.
        size_t add = std::min<size_t>(memory.size() - used, (size_t{1} << 30) - zs.avail_in);
        if (add == 0) inputDone = true;
        zs.avail_in += static_cast<uInt>(add);
        continue;
      }
      // Moves the unread tail to the front so that the read has room behind it; memmove because
      // the two ranges may overlap.
      if (zs.avail_in > 0 && zs.next_in != buffer.data()) std::memmove(buffer.data(), zs.next_in, zs.avail_in);
      zs.next_in = buffer.data();
      auto got = input->read(reinterpret_cast<char*>(buffer.data()) + zs.avail_in, buffer.size() - zs.avail_in);
      if (!got) return Fail(got.error());
      if (*got == 0) inputDone = true;
      zs.avail_in += static_cast<uInt>(*got);
    }
    return {};
  }

  Status expectHeader() {
    TRY_STATUS(fill(10));
    size_t have = zs.avail_in;
    if (have == 0) return Fail(Error::New("EOF"));
    const unsigned char* p = zs.next_in;
    // Tests only the bytes that arrived, so a short input with a wrong byte is reported as not
    // gzip, and one that matches so far as cut short.
    if (p[0] != 0x1f || (have >= 2 && p[1] != 0x8b) || (have >= 3 && p[2] != Z_DEFLATED))
      return Fail(failure(GzipFailure::Kind::NotGzip, "gzip: invalid header"));
    if (have < 10) return Fail(unexpectedEOF());
    return {};
  }

  // After a member: another member follows only if a gzip magic does;
  // anything else is trailing bytes that end the stream.
  Expected<bool> nextMemberFollows() {
    TRY_STATUS(fill(2));
    size_t have = zs.avail_in;
    if (have == 0) return false;
    const unsigned char* p = zs.next_in;
    if (p[0] != 0x1f || (have >= 2 && p[1] != 0x8b)) return false;
    // A lone 0x1f at the end counts as a header cut short, whereas a lone 0x00 was already taken
    // as trailing data above.
    if (have < 2) return Fail(unexpectedEOF());
    return true;
  }

  Expected<size_t> read(char* out, size_t n) {
    if (n == 0 || finished) return size_t{0};
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(n, size_t{1} << 30));
    const uInt asked = zs.avail_out;
    // Runs until at least one byte is produced, because 0 means the end of the stream; a member
    // that holds no data is therefore passed over within the same call.
    while (zs.avail_out == asked) {
      if (!memberOpen) {
        auto more = nextMemberFollows();
        if (!more) return Fail(more.error());
        if (!*more) {
          finished = true;
          break;
        }
        if (inflateReset(&zs) != Z_OK) return Fail(failure(GzipFailure::Kind::Internal, "gzip: reset failed"));
        memberOpen = true;
      }
      TRY_STATUS(fill(1));
      if (zs.avail_in == 0) return Fail(unexpectedEOF());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        memberOpen = false;
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR) {
        // No progress with what is buffered: more input is needed.
        if (inputDone) return Fail(unexpectedEOF());
        // Asks for one byte more than is buffered, since fill would return at once if the present
        // amount satisfied it.
        TRY_STATUS(fill(zs.avail_in + 1));
        continue;
      }
      std::string msg = zs.msg ? zs.msg : "";
      if (rc == Z_DATA_ERROR) {
        // zlib gives the same code for all damaged data, so only its message text tells a failed
        // checksum from a bad header or a corrupt body.
        if (msg == "incorrect data check" || msg == "incorrect length check")
          return Fail(failure(GzipFailure::Kind::Checksum, "gzip: invalid checksum", msg));
        if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "invalid window size")
          return Fail(failure(GzipFailure::Kind::NotGzip, "gzip: invalid header", msg));
        return Fail(failure(GzipFailure::Kind::Corrupt,
                            "gzip: corrupt input (" + (msg.empty() ? std::string("corrupt data") : msg) + ")", msg));
      }
      if (rc == Z_MEM_ERROR) return Fail(failure(GzipFailure::Kind::Internal, "gzip: out of memory", msg));
      return Fail(failure(GzipFailure::Kind::Internal, "gzip: inflate failed", msg));
    }
    return static_cast<size_t>(asked - zs.avail_out);
  }
};

GzipMembers::GzipMembers(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
GzipMembers::~GzipMembers() = default;

Expected<std::unique_ptr<GzipMembers>> GzipMembers::Over(ByteSource& source) {
  auto impl = std::make_unique<Impl>();
  impl->input = &source;
  impl->buffer.resize(kChunk);
  TRY_STATUS(impl->init());
  impl->zs.next_in = impl->buffer.data();
  impl->zs.avail_in = 0;
  return std::unique_ptr<GzipMembers>(new GzipMembers(std::move(impl)));
}

Expected<std::unique_ptr<GzipMembers>> GzipMembers::OverMemory(std::string_view data) {
  auto impl = std::make_unique<Impl>();
  impl->memory = data;
  TRY_STATUS(impl->init());
  impl->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // Starts with an empty window; fill widens it from the start of `data` on the first call.
  impl->zs.avail_in = 0;
  return std::unique_ptr<GzipMembers>(new GzipMembers(std::move(impl)));
}

Status GzipMembers::expectHeader() { return impl_->expectHeader(); }

Expected<size_t> GzipMembers::read(char* buf, size_t n) { return impl_->read(buf, n); }

void GzipMembers::close() {
  if (impl_->zInit) {
    inflateEnd(&impl_->zs);
    // Keeps the destructor, or a second close, from calling inflateEnd again.
    impl_->zInit = false;
  }
  impl_->finished = true;
}

}  // namespace tessary
