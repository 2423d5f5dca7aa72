#pragma once
// SHA-2 digests through OpenSSL. The implementations are fetched from
// OpenSSL's providers once per process: given EVP_sha256(), every
// EVP_DigestInit_ex looks the implementation up again, and threads that start
// hashing at the same moment each build that lookup in full; a fetched one is
// used as it is.

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace tessary::digests {

const EVP_MD* Sha256();
const EVP_MD* Sha512();

enum class Algorithm { Sha256, Sha512 };

// An incremental SHA-256 or SHA-512. Every OpenSSL call is checked; the first
// failure is kept, later input is ignored, and finish() returns it
// ("cannot start SHA-256", "SHA-256 update failed", "SHA-256 final failed").
class Hasher {
public:
  explicit Hasher(Algorithm algorithm = Algorithm::Sha256);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const void* data, size_t n);
  // The digest in lower-case hex; the hasher is finished afterwards.
  Expected<std::string> finishHex();

private:
  EVP_MD_CTX* ctx_ = nullptr;
  const char* name_;
  std::string failure_;
};

}  // namespace tessary::digests
