/*
 * Chooses a decoder for a stored stream from its first bytes and returns it as a Stream of
 * uncompressed data. One Input owns the stored stream and its read-ahead buffer; Decompress looks
 * at the buffer without consuming it, then passes the Input on, so the chosen decoder starts again
 * at the first byte. Decoders work in the same order throughout: fill, look at data and avail,
 * then consume what was used.
 */
#include "image/decompress.h"

#include <zstd.h>

#include <cstring>
#include <vector>

#include "image/errors.h"
#include "platform/gzip.h"

namespace tessary::image {
namespace {

constexpr size_t kInputBuffer = 1u << 20;

// Holds the bytes read ahead from the stored stream, first those sniffed.
class Input {
public:
  explicit Input(std::unique_ptr<Stream> s) : stream_(std::move(s)), buf_(kInputBuffer) {}

  // Makes at least `want` bytes available unless the stream ends first.
  Status fill(size_t want) {
    // Success does not promise `want` bytes: after the end of the stream fewer may be left, so
    // callers check avail. `want` must not exceed kInputBuffer.
    if (avail() >= want || eof_) return {};
    if (pos_ > 0) {
      // The unread tail moves to the front to make room, and the ranges may overlap, hence
      // memmove. With pos_ 1000, end_ 1002 and want 4, two bytes move, end_ becomes 2 and reading
      // appends after them. Pointers from data() no longer hold after this.
      std::memmove(buf_.data(), buf_.data() + pos_, avail());
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < want && !eof_) {
      auto n = stream_->read(buf_.data() + end_, buf_.size() - end_);
      if (!n) return Fail(n.error());
      if (*n == 0) eof_ = true;
      end_ += *n;
    }
    return {};
  }
  // Reads the stored stream to its end, discarding what is left.
  Status drain() {
    while (!eof_) {
      // Emptying the buffer first makes fill(1) read again instead of returning at once.
      pos_ = end_ = 0;
      TRY_STATUS(fill(1));
    }
    // Matters when the end was seen before this call: the loop is skipped and unread bytes may
    // still be buffered.
    pos_ = end_;
    return {};
  }
  size_t avail() const { return end_ - pos_; }
  const char* data() const { return buf_.data() + pos_; }
  void consume(size_t n) { pos_ += n; }
  bool eof() const { return eof_; }

private:
  std::unique_ptr<Stream> stream_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

class Plain final : public Stream {
public:
  explicit Plain(std::unique_ptr<Input> in) : in_(std::move(in)) {}
  Expected<size_t> read(char* buf, size_t n) override {
    TRY_STATUS(in_->fill(1));
    // Hands out only what is buffered, so reads may be short; nothing available after fill means
    // the end, and 0 is returned.
    size_t k = std::min(n, in_->avail());
    std::memcpy(buf, in_->data(), k);
    in_->consume(k);
    return k;
  }
  // The stored bytes straight from the input buffer.
  Expected<std::string_view> readView(size_t max) override {
    TRY_STATUS(in_->fill(1));
    size_t k = std::min(max, in_->avail());
    std::string_view view(in_->data(), k);
    // consume only moves pos_, so the view stays readable until the next fill, which may shift or
    // overwrite the buffer.
    in_->consume(k);
    return view;
  }

private:
  std::unique_ptr<Input> in_;
};

Error corrupt(const std::string& text) { return MakeError(ErrorKind::Other, text); }

// The stored bytes, sniffed ones first, as the platform's byte source.
class InputSource final : public ByteSource {
public:
  explicit InputSource(Input& in) : in_(in) {}
  Expected<size_t> read(char* buf, size_t n) override {
    TRY_STATUS(in_.fill(1));
    size_t k = std::min(n, in_.avail());
    std::memcpy(buf, in_.data(), k);
    in_.consume(k);
    return k;
  }

private:
  Input& in_;
};

// The platform's member loop, its failures in this layer's words.
class Gzip final : public Stream {
public:
  explicit Gzip(std::unique_ptr<Input> in) : in_(std::move(in)), source_(*in_) {
    // A constructor cannot return an error, so a failure leaves members_ null and the first read
    // reports it.
    if (auto members = GzipMembers::Over(source_)) members_ = std::move(*members);
  }

  Expected<size_t> read(char* buf, size_t n) override {
    if (!members_) return Fail(corrupt("gzip: out of memory"));
    if (done_) return 0;
    auto got = members_->read(buf, n);
    if (!got) return Fail(worded(got.error()));
    if (*got == 0) {
      // Whatever follows the last member is read, so that the stored stream is checked whole.
      TRY_STATUS(in_->drain());
      done_ = true;
    }
    return *got;
  }

private:
  static Error worded(const Error& err) {
    const GzipFailure* f = err.find<GzipFailure>();
    if (!f) return err;  // the stored stream's own failure
    if (f->kind == GzipFailure::Kind::UnexpectedEOF) return corrupt("gzip: unexpected EOF");
    return corrupt("gzip: " + (f->zlibMessage.empty() ? std::string("invalid data") : f->zlibMessage));
  }

  // Order matters: source_ refers to *in_ and members_ reads through source_, so each is built
  // after, and destroyed before, what it depends on.
  std::unique_ptr<Input> in_;
  InputSource source_;
  std::unique_ptr<GzipMembers> members_;
  bool done_ = false;
};

class Zstd final : public Stream {
public:
  explicit Zstd(std::unique_ptr<Input> in) : in_(std::move(in)), d_(ZSTD_createDStream()) {}
  ~Zstd() override { ZSTD_freeDStream(d_); }

  Expected<size_t> read(char* buf, size_t n) override {
    if (!d_) return Fail(corrupt("zstd: out of memory"));
    // Loops until there is output, because a call may take input, such as a frame header, and
    // produce nothing; returning 0 then would look like the end.
    while (!done_) {
      TRY_STATUS(in_->fill(1));
      if (in_->avail() == 0) {
        if (!frameEnded_) return Fail(corrupt("zstd: unexpected EOF"));
        done_ = true;
        break;
      }
      ZSTD_inBuffer ib{in_->data(), in_->avail(), 0};
      ZSTD_outBuffer ob{buf, n, 0};
      size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
      in_->consume(ib.pos);
      if (ZSTD_isError(rc)) return Fail(corrupt(std::string("zstd: ") + ZSTD_getErrorName(rc)));
      // zstd returns 0 once a frame is fully decoded and flushed. Further input starts another
      // frame and clears the flag, so input ending with it false counts as cut short.
      frameEnded_ = rc == 0;
      if (ob.pos > 0) return ob.pos;
    }
    return 0;
  }

private:
  std::unique_ptr<Input> in_;
  ZSTD_DStream* d_;
  bool frameEnded_ = false;
  bool done_ = false;
};

}  // namespace

Expected<std::unique_ptr<Stream>> Decompress(std::unique_ptr<Stream> stored) {
  auto in = std::make_unique<Input>(std::move(stored));
  // Four bytes cover the longer of the two signatures. A shorter or empty stream is no error: the
  // avail checks keep p in range. A failing stored stream is reported here, before any decoder
  // exists.
  TRY_STATUS(in->fill(4));
  const auto* p = reinterpret_cast<const unsigned char*>(in->data());
  if (in->avail() >= 2 && p[0] == 0x1f && p[1] == 0x8b) return std::unique_ptr<Stream>(std::make_unique<Gzip>(std::move(in)));
  if (in->avail() >= 4 && p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd)
    return std::unique_ptr<Stream>(std::make_unique<Zstd>(std::move(in)));
  return std::unique_ptr<Stream>(std::make_unique<Plain>(std::move(in)));
}

}  // namespace tessary::image
