#include "platform/message_digest.h"

#include <openssl/evp.h>

#include <string_view>

#include "platform/strings.h"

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

Hasher::Hasher(Algorithm algorithm) : name_(algorithm == Algorithm::Sha512 ? "SHA-512" : "SHA-256") {
  // EVP picks the processor's SHA instructions where they exist.
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestInit_ex(ctx_, algorithm == Algorithm::Sha512 ? Sha512() : Sha256(), nullptr) != 1)
    failure_ = std::string("cannot start ") + name_;
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

void Hasher::update(const void* data, size_t n) {
  if (!failure_.empty() || n == 0) return;
  if (EVP_DigestUpdate(ctx_, data, n) != 1) failure_ = std::string(name_) + " update failed";
}

Expected<std::string> Hasher::finishHex() {
  if (!failure_.empty()) return Fail(failure_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) {
    failure_ = std::string(name_) + " final failed";
    return Fail(failure_);
  }
  failure_ = std::string(name_) + " already finished";
  return strings::HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace tessary::digests
