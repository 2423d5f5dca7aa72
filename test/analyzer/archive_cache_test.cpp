// An archive's entry: read back in another run with that run's unpacking
// directory, with the answers it rested on; refused when the result names
// where the archive lies; damage reads as no entry, never as another result.
#include <gtest/gtest.h>

#include "analyzer/archive_cache.h"

namespace tessary::analyzer {
namespace {

// The two directories differ in their digits alone, so an entry written under one and read under
// the other shows whether each stored path was moved.
const std::string kOldDir = "/tmp/tessary-zip-extract-111111";
const std::string kNewDir = "/tmp/tessary-zip-extract-222222";

// Builds the same analysis for whichever unpacking directory it is given, so sample(kNewDir) is
// exactly what decoding an entry made from sample(kOldDir) must return. The \xff byte is not valid
// UTF-8: names have to survive as raw bytes.
ArchiveAnalysis sample(const std::string& dir) {
  NestedResult jar;
  jar.Path = dir + "/WEB-INF/lib/a\xff.jar";
  jar.VerificationCoverage = 100;
  jar.Coordinates = "org.example:a:1.0";
  jar.VerificationMethods = {{"checksum", "remote", dir + "/WEB-INF/lib/a\xff.jar", "matched"}};
  jar.VerificationErrors = {{"network", "failed for " + dir + "/x.jar", "retry", dir + "/x.jar"}};
  jar.Location = "!/WEB-INF/lib/a\xff.jar";
  jar.SHA256 = std::string(64, 'a');
  // Copied before jar gets its own NestedResults, so inner is a leaf and the tree ends there.
  NestedResult inner = jar;
  inner.Location = "!/WEB-INF/lib/a\xff.jar!/lib/b.jar";
  jar.NestedResults = {inner};
  Result result;
  result.Details = "No verified artifacts found in ZIP";
  // The default-constructed second record checks that empty fields survive too.
  result.NestedResults = {jar, NestedResult{}};
  result.VerificationMethods = {{"sbom", "local", dir + "/sbom.json", ""}};
  result.Counted = ItemCount{3, 2};
  std::vector<UsedAnswer> answers = {{AnswerKind::JavaSignatures, "k1", dir + "/WEB-INF/lib/a\xff.jar"},
                                     {AnswerKind::Cosign, "k2", dir + "/WEB-INF/lib/b.jar"},
                                     {AnswerKind::Provenance, "k3", ""}};
  return {result, answers};
}

TEST(ArchiveEntry, PlacedAgainInThisRunsDirectory) {
  auto entry = EncodeArchiveAnalysis(sample(kOldDir), kOldDir, "/srv/app.war");
  ASSERT_TRUE(entry) << entry.error().message();
  auto back = DecodeArchiveAnalysis(*entry, kNewDir);
  ASSERT_TRUE(back) << back.error().message();
  // One comparison covers the paths, the error text that has the directory inside it, and the
  // answers, including the Provenance one whose path is empty.
  EXPECT_EQ(*back, sample(kNewDir));
}

TEST(ArchiveEntry, AResultNamingTheArchivesPathOrAnImageIsNotKept) {
  ArchiveAnalysis names = sample(kOldDir);
  // Nothing else in the sample mentions /srv/app.war, so this one text, a level down in the tree,
  // is what causes the refusal.
  names.result.NestedResults[0].Details = "beside /srv/app.war";
  EXPECT_FALSE(EncodeArchiveAnalysis(names, kOldDir, "/srv/app.war"));
  ArchiveAnalysis image = sample(kOldDir);
  // An identity with empty fields is enough: its presence decides, not its content.
  image.result.Image = ImageIdentity{};
  EXPECT_FALSE(EncodeArchiveAnalysis(image, kOldDir, "/srv/app.war"));
}

TEST(ArchiveEntry, DamageReadsAsNoEntry) {
  auto entry = EncodeArchiveAnalysis(sample(kOldDir), kOldDir, "/srv/app.war");
  ASSERT_TRUE(entry);
  // Runs over each proper prefix, from the empty string to the entry short of its last byte.
  for (size_t cut = 0; cut < entry->size(); ++cut)
    EXPECT_FALSE(DecodeArchiveAnalysis(entry->substr(0, cut), kOldDir)) << "cut at " << cut;
  EXPECT_FALSE(DecodeArchiveAnalysis(*entry + "x", kOldDir));
  // Flips one bit of each byte in turn. A read may still succeed, but then it must give the
  // original analysis.
  for (size_t at = 0; at < entry->size(); ++at) {
    std::string flipped = *entry;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    auto read = DecodeArchiveAnalysis(flipped, kOldDir);
    if (read) {
      EXPECT_EQ(*read, sample(kOldDir)) << "byte " << at;
    }
  }
  std::string other = *entry;
  // The format byte follows the 16 characters of the magic, so this changes index 16 and leaves
  // the rest intact.
  other[std::string("tessary archive\n").size()] = static_cast<char>(ArchiveCache::kFormat + 1);
  EXPECT_FALSE(DecodeArchiveAnalysis(other, kOldDir));
}

}  // namespace
}  // namespace tessary::analyzer
