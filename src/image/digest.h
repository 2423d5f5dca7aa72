#pragma once
// Content digests ("sha256:<hex>") computed as bytes pass, and a stream that
// checks the bytes it passes on against an expected digest and size.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "image/stream.h"

namespace tessary::image {

// Incremental SHA-256 or SHA-512 (the platform's hasher), chosen by the
// algorithm of a digest text, giving "<algorithm>:<hex>".
class Hasher {
public:
  // For the algorithm of `digest` ("sha256:…" or "sha512:…"); SHA-256 otherwise.
  explicit Hasher(std::string_view digest = "sha256:");
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const char* data, size_t n);
  // "<algorithm>:<hex>"; the hasher is finished afterwards. Fails (kind
  // Other) only when OpenSSL does.
  Expected<std::string> finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of a whole text; "" in the unlikely case that OpenSSL fails,
// which matches no digest.
std::string DigestOf(std::string_view data, std::string_view algorithm = "sha256:");

// Fails (kind Other) with "<what> <expected>: digest mismatch: got <actual>" when they differ.
Status CheckDigest(std::string_view data, const std::string& expected, const std::string& what);

// Passes `inner` on unchanged and, at its end, fails when the bytes were not
// `size` long (size < 0: not checked) or do not hash to `digest`. More bytes
// than `size` fail as soon as they arrive. Texts name `what` and the digest.
std::unique_ptr<Stream> VerifyingStream(std::unique_ptr<Stream> inner, std::string digest, int64_t size,
                                        std::string what);

}  // namespace tessary::image
