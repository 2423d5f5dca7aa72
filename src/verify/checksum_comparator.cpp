/*
 * Hashes a stream with SHA-256 in 256 KiB chunks and returns the digest as hexadecimal text.
 */
#include "verify/checksum_comparator.h"

#include <memory>

#include "platform/message_digest.h"

namespace tessary::verify {
namespace {

constexpr std::streamsize kChunkSize = 256 * 1024;

}  // namespace

ChecksumComparator NewChecksumComparator() { return ChecksumComparator("SHA-256"); }

Expected<std::string> ChecksumComparator::CalculateChecksum(std::istream* stream) const {
  if (!stream) return Fail("reader is nil");
  digests::Hasher hasher;
  // Not zeroed: every byte hashed was read into it first.
  auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kChunkSize));
  while (true) {
    stream->read(buf.get(), kChunkSize);
    std::streamsize got = stream->gcount();
    // A 600 KiB stream arrives as 256, 256 and 88 KiB. The short last read sets both the eof and
    // fail flags, so its bytes are hashed first and eof() is tested before fail(); otherwise a
    // normal end would count as an error.
    if (got > 0) hasher.update(buf.get(), static_cast<size_t>(got));
    if (stream->bad()) return Fail("failed to calculate checksum: read error");
    if (stream->eof()) break;
    if (stream->fail()) return Fail("failed to calculate checksum: read error");
  }
  auto hex = hasher.finishHex();
  if (!hex) return Fail("failed to calculate checksum: " + hex.error().message());
  return *hex;
}

}  // namespace tessary::verify
