#pragma once
// SHA-256 digests of artifacts, compared against the vendor's copies.

#include <istream>
#include <string>

#include "platform/error.h"

namespace tessary::verify {

class ChecksumComparator {
public:
  // The algorithm's name as shown in messages: "SHA-256".
  const std::string& Algorithm() const { return algorithm_; }

  // Lower-case hexadecimal digest of everything `stream` yields, read in
  // chunks (never the whole input at once). Fails with "reader is nil" for a
  // null stream and "failed to calculate checksum: ..." when reading fails.
  // The stream is read to its end and left open: the caller owns it.
  Expected<std::string> CalculateChecksum(std::istream* stream) const;

private:
  friend ChecksumComparator NewChecksumComparator();
  explicit ChecksumComparator(std::string algorithm) : algorithm_(std::move(algorithm)) {}
  std::string algorithm_;
};

// A comparator using SHA-256, the only algorithm the vendor publishes.
ChecksumComparator NewChecksumComparator();

}  // namespace tessary::verify
