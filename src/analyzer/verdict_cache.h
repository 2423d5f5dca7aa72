#pragma once
// The verdict cache: what the vendor's repository and `cosign` answered about
// one artifact, kept so that the next run that meets the same bytes asks
// nothing again. Only answers are kept: a verified signature, a published
// copy's digest, and "not published" (404), which expires sooner because the
// vendor publishes new rebuilds. Refusals, server errors, network errors,
// time limits and cancelled runs are no answer and are asked again.
//
// A key is the SHA-256 of everything the answer depends on: the kind of
// question, the artifact's own digest, the names sent to the vendor, the
// repository, the identity and issuer expected of the certificate, and the
// format of the entries (kFormat), so that a change of any of them is a miss.

#include <initializer_list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/duration.h"
#include "verify/verifier.h"

namespace tessary {
class TieredCache;
}

namespace tessary::analyzer {

struct VerdictLifetimes {
  Duration notPublished = std::chrono::hours(24);
  Duration verified = std::chrono::hours(24 * 30);
};

// The vendor's signatures for a Java archive's coordinates.
struct JavaSignatureAnswer {
  bool published = false;         // false: none of the three files exists (404)
  verify::Result verification;    // when published: the verified outcome
  std::string signatureSource;
  bool bundle = false;            // verified with the bundle (else the pair)
};

// The vendor's copy of a Java archive.
struct CopyAnswer {
  bool published = false;
  std::string notFoundError;  // the 404's text
  std::string remoteDigest;
};

// A wheel's provenance bundle.
struct ProvenanceAnswer {
  enum class Kind { FetchNotFound, NoBundle, Verified } kind = Kind::FetchNotFound;
  std::string error;  // the fetch's text for FetchNotFound
  verify::Result verification;
  bool foundSignatures = false;
  std::string signatureSource;
};

template <class T>
struct Cached {
  T answer;
  Duration age{};
  bool fromShared = false;
};

class VerdictCache {
public:
  // Bumped whenever what an entry holds, or what a key covers, changes.
  static constexpr int kFormat = 1;

  VerdictCache(std::shared_ptr<TieredCache> store, VerdictLifetimes lifetimes);

  // The key over `fields` (the first names the question).
  static std::string Key(std::initializer_list<std::string_view> fields);

  std::optional<Cached<JavaSignatureAnswer>> javaSignatures(const std::string& key, const std::string& what);
  void storeJavaSignatures(const std::string& key, const JavaSignatureAnswer& answer);
  std::optional<Cached<CopyAnswer>> copy(const std::string& key, const std::string& what);
  void storeCopy(const std::string& key, const CopyAnswer& answer, bool matched);
  std::optional<Cached<ProvenanceAnswer>> provenance(const std::string& key, const std::string& what);
  void storeProvenance(const std::string& key, const ProvenanceAnswer& answer);
  // A verified `cosign verify-blob` outcome.
  std::optional<Cached<verify::Result>> cosign(const std::string& key, const std::string& what);
  void storeCosign(const std::string& key, const verify::Result& verified);

  // Looks `key` up ahead of the one who will ask (an archive's JARs as it is
  // unpacked): that next lookup of the key is answered from here, so a
  // lookup looked ahead is counted once.
  // Returns whether it was found and, when it was, whether the vendor
  // published what it asks for.
  struct Ahead {
    bool found = false;
    bool published = false;
  };
  Ahead lookAhead(const std::string& key, const std::string& what);

  // The store's counts and the end of the run (trim, counts recorded).
  void finish();
  uint64_t hits() const;
  uint64_t misses() const;

private:
  std::optional<Cached<std::string>> lookup(const std::string& key, const std::string& what);
  void store(const std::string& key, const std::string& payload, Duration lifetime);

  std::shared_ptr<TieredCache> store_;
  VerdictLifetimes lifetimes_;
  std::mutex aheadMu_;
  std::unordered_map<std::string, std::optional<Cached<std::string>>> ahead_;
};

// "Answer from the cache for <what>: <answer> (stored <age> ago[, shared])".
template <class T>
std::string CacheLine(const std::string& what, const std::string& answer, const Cached<T>& hit) {
  return "Answer from the cache for " + what + ": " + answer + " (stored " + FormatDuration(RoundToSeconds(hit.age)) +
         " ago" + (hit.fromShared ? ", from the shared cache" : "") + ")\n";
}

}  // namespace tessary::analyzer
