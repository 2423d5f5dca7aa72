#pragma once
// The evidence ladder of one Java archive (JAR, WAR, EAR): a signature beside
// it, the vendor's signature for its Maven coordinates, a SHA-256 match with
// the vendor's copy; otherwise the archives inside it are analysed as a ZIP's
// and its coordinates recorded. One ladder object per analysed archive, so
// facts it reads more than once (coordinates, the local digest) are worked
// out once and every verbose line still appears at each step that asks.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/result.h"
#include "java/coordinates.h"
#include "java/maven_extractor.h"
#include "platform/context.h"
#include "platform/error.h"
#include "remote/ecosystems.h"
#include "verify/verifier.h"

namespace tessary::analyzer {

using java::MavenCoordinates;

class JavaLadder {
public:
  JavaLadder(Analyzer& analyzer, const Ctx& ctx, std::string path);

  Expected<Result> analyzeJavaArtifact();

  // Signatures, then the checksum; a result when one of them decided.
  std::optional<Result> handleJavaSignatureVerification(Result& r);
  // A local signature set, else the vendor's signature for the coordinates.
  std::pair<std::optional<verify::Result>, Error> verifyJavaSignature();
  Expected<remote::SignatureFiles> getRemoteSignatures(const MavenCoordinates& c, const std::string& fileName);
  Expected<Result> verifyJavaChecksum(const MavenCoordinates& c);

  Result createVerifiedJavaResult(Result r, const verify::Result& verification);
  Result createChecksumVerifiedJavaResult(const MavenCoordinates& c, bool match, const std::string& local,
                                          const std::string& remote);

  // Coordinates as the archive gives them (complete, or partial with an error).
  java::CoordinatesOutcome extractMavenCoordinates();
  // Coordinates of a download from its URL; none without an error is possible.
  Expected<std::optional<MavenCoordinates>> extractMavenCoordinatesFromURL();
  void enhanceResultWithMavenCoordinates(Result& result, const MavenCoordinates& c);

  struct Extraction {
    java::CoordinatesOutcome outcome;
    std::vector<std::string> lines;
    std::string digest;  // of the archive, when worked out ahead
  };

private:
  Expected<std::string> localDigest();
  // The verdict cache's key of a question to the vendor about this archive;
  // "" without a cache or a client, or when the archive cannot be read.
  std::string answerKey(std::string_view question, std::initializer_list<std::string_view> fields);
  // The remote signature step answered from the cache, its lines included.
  std::optional<std::pair<std::optional<verify::Result>, Error>> replayJavaSignatures(const std::string& key,
                                                                                       const MavenCoordinates& c);
  Expected<Result> compareDigests(const MavenCoordinates& c, const std::string& local, const std::string& remote);
  // Keeps the first failure among `err`'s causes that ends the whole run (a
  // used-up budget such as the download limit): the ladder stops at the next
  // step instead of treating it as one more unverified way.
  void noteRunFailure(const Error& err);

  Analyzer& a_;
  const Ctx& ctx_;
  const std::string path_;

  std::optional<Extraction> extraction_;
  std::optional<Expected<std::string>> localDigest_;
  // The vendor's 404 for a copy ("<coordinates> <file name>"), and the error it
  // gave: asked again by the same ladder, it is answered from here.
  std::string missingCopy_;
  Error missingCopyError_;
  Error runFailure_;
};

}  // namespace tessary::analyzer
