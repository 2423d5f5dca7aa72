/*
 * Hashes a stream with SHA-256 through OpenSSL's EVP interface and returns the digest as
 * hexadecimal text. One digest context lives for the length of a call and is fed a fixed-size
 * chunk at a time, so memory use does not grow with the input.
 */
#include "verify/checksum_comparator.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/message_digest.h"

namespace tessary::verify {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr std::streamsize kChunkSize = 256 * 1024;

}  // namespace

ChecksumComparator NewChecksumComparator() { return ChecksumComparator("SHA-256"); }

Expected<std::string> ChecksumComparator::CalculateChecksum(std::istream* stream) const {
  if (!stream) return Fail("reader is nil");
  // EVP picks the processor's SHA instructions where they exist.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), digests::Sha256(), nullptr) != 1)
    return Fail("failed to calculate checksum: cannot start SHA-256");

  // Not zeroed: every byte hashed was read into it first.
  auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kChunkSize));
  while (true) {
    stream->read(buf.get(), kChunkSize);
    std::streamsize got = stream->gcount();
    if (got > 0 && EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(got)) != 1)
      return Fail("failed to calculate checksum: SHA-256 update failed");
    // The order of these tests matters. A final short read sets both eof and fail, so eof has to
    // be tested before fail or a normal end would look like an error. A 600 KiB input arrives as
    // 256, 256 and 88 KiB.
    if (stream->bad()) return Fail("failed to calculate checksum: read error");
    if (stream->eof()) break;
    if (stream->fail()) return Fail("failed to calculate checksum: read error");
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1)
    return Fail("failed to calculate checksum: SHA-256 final failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xAF gives "af", and the 32 digest bytes give 64
    // characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace tessary::verify
