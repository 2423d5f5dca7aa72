/*
 * Computes and checks digests written as "algorithm:hex", for data in memory and for data still
 * streaming. The expected digest itself selects the algorithm through its prefix, so callers pass
 * no separate choice. The streaming check hashes each piece as it passes and reaches its verdict
 * only when the inner stream ends, so a reader must go on until it gets 0 or an error.
 */
#include "image/digest.h"

#include "image/errors.h"
#include "platform/message_digest.h"
#include "platform/strings.h"

namespace tessary::image {

struct Hasher::Impl {
  explicit Impl(bool sha512)
      : hasher(sha512 ? digests::Algorithm::Sha512 : digests::Algorithm::Sha256),
        algorithm(sha512 ? "sha512" : "sha256") {}
  digests::Hasher hasher;
  std::string algorithm;
};

// The colon is part of the test: "sha512:..." selects SHA-512, and everything else, a bare
// "sha512" included, gets SHA-256.
Hasher::Hasher(std::string_view digest) : impl_(std::make_unique<Impl>(strings::HasPrefix(digest, "sha512:"))) {}

// Defined here because destroying impl_ needs the complete Impl.
Hasher::~Hasher() = default;

void Hasher::update(const char* data, size_t n) { impl_->hasher.update(data, n); }

Expected<std::string> Hasher::finish() {
  auto hex = impl_->hasher.finishHex();
  if (!hex) return Fail(MakeError(ErrorKind::Other, hex.error().message()));
  return impl_->algorithm + ":" + *hex;
}

std::string DigestOf(std::string_view data, std::string_view algorithm) {
  Hasher h(algorithm);
  h.update(data.data(), data.size());
  return h.finish().value_or("");
}

Status CheckDigest(std::string_view data, const std::string& expected, const std::string& what) {
  // An expected digest with some other prefix, such as "md5:", is hashed as SHA-256 and so fails
  // as a mismatch.
  std::string actual = DigestOf(data, expected);
  if (actual != expected)
    return Fail(MakeError(ErrorKind::Other, what + " " + expected + ": digest mismatch: got " + actual));
  return {};
}

namespace {

// A cut stream and a changed byte both end here: the digest is the only
// proof that a layer arrived whole, since an uncompressed tar cut at a header
// boundary still reads as a valid, shorter archive.
class Verifying final : public Stream {
public:
  Verifying(std::unique_ptr<Stream> inner, std::string digest, int64_t size, std::string what)
      : inner_(std::move(inner)), hasher_(digest), digest_(std::move(digest)), size_(size), what_(std::move(what)) {}

  Expected<size_t> read(char* buf, size_t n) override {
    // A failure is kept, so reading again repeats the same error instead of going on past it.
    if (failed_) return Fail(failed_);
    if (done_) return 0;
    auto got = inner_->read(buf, n);
    if (!got) return fail(got.error());
    if (*got == 0) return finish();
    seen_ += static_cast<int64_t>(*got);
    // A negative size turns both size checks off. With size 10 and two reads of 6, the second
    // makes 12 and fails at once, without waiting for the end.
    if (size_ >= 0 && seen_ > size_)
      return fail(MakeError(ErrorKind::Other, what_ + " " + digest_ + ": size mismatch: more than the expected " +
                                                  std::to_string(size_) + " bytes"));
    hasher_.update(buf, *got);
    // These bytes are handed out before the digest is known; the caller must not rely on them
    // until a later read returns 0.
    return *got;
  }

private:
  Expected<size_t> finish() {
    // Too many bytes were already refused in read, so this catches a short stream, and names it as
    // such before the digest is compared.
    if (size_ >= 0 && seen_ != size_)
      return fail(MakeError(ErrorKind::Other, what_ + " " + digest_ + ": size mismatch: expected " +
                                                  std::to_string(size_) + " bytes, got " + std::to_string(seen_) +
                                                  " (unexpected EOF)"));
    auto hashed = hasher_.finish();
    if (!hashed) return fail(hashed.error());
    const std::string& actual = *hashed;
    if (actual != digest_)
      return fail(MakeError(ErrorKind::Other, what_ + " " + digest_ + ": digest mismatch: got " + actual));
    done_ = true;
    return 0;
  }
  tl::unexpected<Error> fail(Error e) {
    failed_ = e;
    return Fail(std::move(e));
  }

  std::unique_ptr<Stream> inner_;
  // Must stay declared before digest_: the constructor reads `digest` here and moves it away in
  // the next initialiser.
  Hasher hasher_;
  std::string digest_;
  int64_t size_;
  std::string what_;
  int64_t seen_ = 0;
  bool done_ = false;
  Error failed_;
};

}  // namespace

std::unique_ptr<Stream> VerifyingStream(std::unique_ptr<Stream> inner, std::string digest, int64_t size,
                                        std::string what) {
  return std::make_unique<Verifying>(std::move(inner), std::move(digest), size, std::move(what));
}

}  // namespace tessary::image
