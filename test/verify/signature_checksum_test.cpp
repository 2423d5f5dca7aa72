// SHA-256 digests through the checksum comparator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/ca.h"
#include "support/testenv.h"
#include "verify/checksum_comparator.h"

namespace tessary::verify {
namespace {

// Published SHA-256 values for the empty string and "abc" pin the algorithm and the lower-case hex
// form without relying on another implementation in the tests.
TEST(ChecksumComparator, KnownDigests) {
  auto c = NewChecksumComparator();
  EXPECT_EQ(c.Algorithm(), "SHA-256");
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [input, digest] : cases) {
    std::istringstream in(input);
    EXPECT_EQ(c.CalculateChecksum(&in).value(), digest);
  }
}

TEST(ChecksumComparator, StreamsLargeInputAcrossChunks) {
  // Larger than several read chunks, and not a multiple of one.
  testing::TestDir dir;
  std::string content;
  // The loop stops at the first line that reaches 3 MiB + 12345 = 3158073 bytes. The numbered
  // lines make the content differ throughout, so a lost, repeated or swapped chunk would change
  // the digest.
  for (int i = 0; content.size() < (3u << 20) + 12345; ++i) content += "line " + std::to_string(i) + "\n";
  auto path = dir.write("big.bin", content);
  std::ifstream in(path, std::ios::binary);
  auto digest = NewChecksumComparator().CalculateChecksum(&in);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, testing::Sha256Hex(content));
  // End of file shows that the stream was read to its end.
  EXPECT_TRUE(in.eof());
}

// A null reader is reported as an error instead of being dereferenced, and a read failure must not
// pass for the end of the input, which would give a digest of partial data.
TEST(ChecksumComparator, NullAndFailingStreams) {
  auto c = NewChecksumComparator();
  auto none = c.CalculateChecksum(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "reader is nil");

  testing::TestDir dir;
  std::ifstream directory(dir.path(), std::ios::binary);  // opens, but reading fails
  auto failed = c.CalculateChecksum(&directory);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("failed to calculate checksum: "));
}

}  // namespace
}  // namespace tessary::verify
