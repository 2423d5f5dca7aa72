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
#include <set>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk_cache.h"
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

// The kinds of answer, as a step kept on top of them names them again.
enum class AnswerKind { JavaSignatures, Copy, Provenance, Cosign };

// One answer an analysis used: its kind, key, and the artifact it was asked
// for (as the verbose line names it).
struct UsedAnswer {
  AnswerKind kind = AnswerKind::JavaSignatures;
  std::string key;
  std::string what;
  bool operator==(const UsedAnswer&) const = default;
};

// What the answers given and taken while it was open add up to, for a step
// whose own outcome is kept on top of them (an image layer's analysis, an
// archive's): the earliest expiry among them, whether every question asked
// of the cache that it could not answer was answered and stored after (else
// a refusal, a server or network error, a time limit or a cancelled run came
// between), and the answers the step itself used, in the order it used them.
class VerdictJournal {
public:
  std::optional<WallClock::time_point> earliestExpiry() const;
  bool allAnswered() const;
  std::vector<UsedAnswer> used() const;

private:
  friend class VerdictCache;
  void found(WallClock::time_point expires);
  void missing(const std::string& key);
  void stored(const std::string& key, WallClock::time_point expires);
  // The step's own: an answer found, and a question that went to the vendor.
  void use(UsedAnswer answer);
  void ask(UsedAnswer answer);

  mutable std::mutex mu_;
  std::optional<WallClock::time_point> earliest_;
  std::set<std::string> unanswered_;
  std::map<std::string, UsedAnswer> asked_;  // by key, until stored
  std::vector<UsedAnswer> used_;
};

// The journals of the steps the analysis on this thread runs inside: what it
// asks the cache is the steps' own, which a job carries to the worker that
// runs it.
struct JournalChain {
  std::shared_ptr<VerdictJournal> journal;
  std::shared_ptr<const JournalChain> outer;
};
std::shared_ptr<const JournalChain> CurrentJournals();
// Puts `chain` in place on this thread until the end of the scope.
class JournalsInPlace {
public:
  explicit JournalsInPlace(std::shared_ptr<const JournalChain> chain);
  ~JournalsInPlace();
  JournalsInPlace(const JournalsInPlace&) = delete;
  JournalsInPlace& operator=(const JournalsInPlace&) = delete;

private:
  std::shared_ptr<const JournalChain> previous_;
};

template <class T>
struct Cached {
  T answer;
  Duration age{};
  bool fromShared = false;
  WallClock::time_point expires{};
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

  // The verbose line of an answer used by an analysis kept on top of it,
  // found again (and counted as a hit); nothing when it is no longer kept.
  std::optional<std::string> usedAgain(const UsedAnswer& answer);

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

  // Every lookup and store from now until closeJournal() is noted in the
  // journal, whichever thread makes it (and in the journals in place on the
  // thread that makes it). Journals open at the same time all
  // see everything: a step's journal may hold more than its own answers,
  // which only makes what is kept on top of it expire sooner or not kept.
  std::shared_ptr<VerdictJournal> openJournal();
  // A journal of one step's own lookups and stores: those made on a thread
  // where it is in place (JournalsInPlace), and by the jobs such a thread
  // hands to workers. Its used() are the step's own answers.
  static std::shared_ptr<VerdictJournal> openOwnJournal();
  void closeJournal(const std::shared_ptr<VerdictJournal>& journal);

  // Entries of other kinds kept in the same store (an image layer's
  // analysis), under keys of their own; noted in the open journals like
  // answers, so that a step kept on top of them expires with them.
  struct Entry {
    std::string value;
    Duration age{};
    bool fromShared = false;
    WallClock::time_point expires;
  };
  std::optional<Entry> entry(const std::string& key, const std::string& what);
  void storeEntry(const std::string& key, const std::string& value, WallClock::time_point expires);
  // The longest any entry lives: a verified answer's lifetime.
  Duration longestLifetime() const { return lifetimes_.verified; }

  // The build of tessary that makes the entries: results of analyses kept on
  // top of answers change with it.
  void setToolVersion(std::string version) { toolVersion_ = std::move(version); }
  const std::string& toolVersion() const { return toolVersion_; }

  // The store's counts and the end of the run (trim, counts recorded).
  void finish();
  uint64_t hits() const;
  uint64_t misses() const;

private:
  std::optional<Cached<std::string>> lookup(const std::string& key, const std::string& what);
  std::optional<Cached<JavaSignatureAnswer>> readJavaSignatures(const std::string& key, const std::string& what);
  std::optional<Cached<CopyAnswer>> readCopy(const std::string& key, const std::string& what);
  std::optional<Cached<ProvenanceAnswer>> readProvenance(const std::string& key, const std::string& what);
  std::optional<Cached<verify::Result>> readCosign(const std::string& key, const std::string& what);
  // Notes `answer`, or its absence, in the open journals.
  template <class T>
  std::optional<Cached<T>> noted(AnswerKind kind, const std::string& key, const std::string& what,
                                 std::optional<Cached<T>> answer);
  void store(const std::string& key, const std::string& payload, Duration lifetime);
  std::vector<std::shared_ptr<VerdictJournal>> journals();

  std::shared_ptr<TieredCache> store_;
  VerdictLifetimes lifetimes_;
  std::mutex aheadMu_;
  std::unordered_map<std::string, std::optional<Cached<std::string>>> ahead_;
  std::mutex journalsMu_;
  std::vector<std::shared_ptr<VerdictJournal>> journals_;
  std::string toolVersion_;
};

// How the verbose line states each kind of answer.
std::string AnswerText(const JavaSignatureAnswer& answer);
std::string AnswerText(const CopyAnswer& answer);
std::string AnswerText(const ProvenanceAnswer& answer);
// What a cosign answer's line names: the command and the blob.
std::string CosignSubject(const std::string& blob);

// "Answer from the cache for <what>: <answer> (stored <age> ago[, shared])".
template <class T>
std::string CacheLine(const std::string& what, const std::string& answer, const Cached<T>& hit) {
  return "Answer from the cache for " + what + ": " + answer + " (stored " + FormatDuration(RoundToSeconds(hit.age)) +
         " ago" + (hit.fromShared ? ", from the shared cache" : "") + ")\n";
}

}  // namespace tessary::analyzer
