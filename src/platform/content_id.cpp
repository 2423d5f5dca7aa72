/*
 * Turns bytes into stable names with OpenSSL digests. The writer feeds each chunk into one running
 * SHA-256 context that hex closes, so hex comes once, after the last write. The UUID function
 * shares no state with it and hashes in one call. Write reports failure as a Status, the other two
 * as an empty string.
 */
#include "platform/content_id.h"

#include <openssl/evp.h>

#include <cstdio>

#include "platform/message_digest.h"

namespace tessary {

struct Sha256Writer::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, digests::Sha256(), nullptr) == 1;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Writer::Sha256Writer() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256Writer::~Sha256Writer() = default;

Status Sha256Writer::write(std::string_view data) {
  if (!impl_->ok || EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1)
    return Fail("SHA-256 is not available");
  return {};
}

std::string Sha256Writer::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) return {};
  // The context is finished: later writes fail and a second call returns an empty string.
  impl_->ok = false;
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string NameBasedUUID(std::string_view ns, std::string_view name) {
  std::string input;
  for (size_t i = 0; i + 1 < ns.size(); ++i) {
    if (ns[i] == '-') continue;
    int hi = hexValue(ns[i]), lo = hexValue(ns[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // "6b" gives 6 << 4 | 11 = 0x6b; a dash inside a pair is refused.
    input += static_cast<char>(hi << 4 | lo);
    ++i;
  }
  if (input.size() != 16) return {};
  input.append(name);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr) != 1 || len < 16) return {};
  // Only the high four bits change: 0xab becomes 0x5b.
  md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x50);  // version 5
  md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  char buf[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

}  // namespace tessary
