#include "platform/message_digest.h"

#include <openssl/evp.h>

namespace tessary::digests {
namespace {

// Kept for the life of the process. Without the default provider (a broken
// OpenSSL configuration) the built-in description still works, at the old cost.
const EVP_MD* fetchOr(const char* name, const EVP_MD* fallback) {
  const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  return fetched ? fetched : fallback;
}

}  // namespace

const EVP_MD* Sha256() {
  static const EVP_MD* md = fetchOr("SHA2-256", EVP_sha256());
  return md;
}

const EVP_MD* Sha512() {
  static const EVP_MD* md = fetchOr("SHA2-512", EVP_sha512());
  return md;
}

}  // namespace tessary::digests
