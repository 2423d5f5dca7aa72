/*
 * Turns verification answers into JSON entries in a TieredCache and back, and notes in journals
 * which answers a step relied on. A typed read goes through lookup(), which takes a result left by
 * lookAhead() or asks the store; the payload is then parsed and noted() tells the journals "found"
 * or "missing". After a miss, a store call under the same key closes the question in those
 * journals. Journals are reached two ways: the list of open ones, shared by all threads, and a
 * thread-local chain for the steps running on that thread.
 */
#include "analyzer/verdict_cache.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "platform/message_digest.h"
#include "platform/tiered_cache.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::analyzer {
namespace {

using nlohmann::json;

// Error is not written; storeCosign() turns away results that carry one before they get here.
json fromVerification(const verify::Result& r) {
  // Must start as an object: with no details, a default json would be dumped as null, and
  // toVerification() would refuse the entry.
  json details = json::object();
  for (const auto& [k, v] : r.Details) {
    // std::get throws for anything but a bool, so a new alternative in Details needs a branch here
    // and in toVerification().
    if (const auto* s = std::get_if<std::string>(&v)) details[k] = *s;
    else details[k] = std::get<bool>(v);
  }
  return {{"verified", r.Verified}, {"method", r.Method}, {"details", details}};
}

// A verified outcome, as the verifier made it; anything else is no entry.
std::optional<verify::Result> toVerification(const json& j) {
  if (!j.is_object() || !j.value("verified", false) || !j.contains("method") || !j["method"].is_string() ||
      !j.contains("details") || !j["details"].is_object())
    return std::nullopt;
  verify::Result r = verify::NewResult(j["method"].get<std::string>());
  r.Verified = true;
  // One detail of another type, such as a number, rejects the whole entry, so a partial outcome is
  // not passed on as verified.
  for (const auto& [k, v] : j["details"].items()) {
    if (v.is_string()) r.Details[k] = v.get<std::string>();
    else if (v.is_boolean()) r.Details[k] = v.get<bool>();
    else return std::nullopt;
  }
  return r;
}

// A missing field and one that is not a string both give an empty string, so readers can reject a
// required field with empty().
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An entry parsed, or nothing when it is not one of ours (damaged, or of an
// older format that slipped through).
std::optional<json> parse(const std::string& payload) {
  // With exceptions off, bad JSON comes back as a discarded value instead of a throw. An entry
  // without "format" reads as 0, which differs from kFormat and is refused too.
  auto j = json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("format", 0) != VerdictCache::kFormat) return std::nullopt;
  return j;
}

}  // namespace

std::optional<WallClock::time_point> VerdictJournal::earliestExpiry() const {
  std::lock_guard lock(mu_);
  return earliest_;
}

// Also true for a journal that saw no question. A question is open from missing() until stored()
// with the same key; found() takes no key and closes nothing.
bool VerdictJournal::allAnswered() const {
  std::lock_guard lock(mu_);
  return unanswered_.empty();
}

// Keeps the minimum: an expiry in 30 days followed by one in 24 hours leaves the 24 hours, and a
// later 30 days changes nothing.
void VerdictJournal::found(WallClock::time_point expires) {
  std::lock_guard lock(mu_);
  if (!earliest_ || expires < *earliest_) earliest_ = expires;
}

// A set, so a key missed twice is one open question and a single stored() closes it.
void VerdictJournal::missing(const std::string& key) {
  std::lock_guard lock(mu_);
  unanswered_.insert(key);
}

std::vector<UsedAnswer> VerdictJournal::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

void VerdictJournal::use(UsedAnswer answer) {
  std::lock_guard lock(mu_);
  used_.push_back(std::move(answer));
}

void VerdictJournal::ask(UsedAnswer answer) {
  std::lock_guard lock(mu_);
  // Copied out first, because the call below moves the answer that holds the key.
  std::string key = answer.key;
  asked_.insert_or_assign(std::move(key), std::move(answer));
}

// Turns a waiting question into a used answer, placed in used_ when it is stored, not when it was
// asked: ask A, use B, store A gives B, A. A question that is not stored stays out of used_.
void VerdictJournal::stored(const std::string& key, WallClock::time_point expires) {
  std::lock_guard lock(mu_);
  unanswered_.erase(key);
  if (!earliest_ || expires < *earliest_) earliest_ = expires;
  if (auto asked = asked_.find(key); asked != asked_.end()) {
    used_.push_back(std::move(asked->second));
    asked_.erase(asked);
  }
}

namespace {
// A new thread starts with no chain, so a job must take CurrentJournals() where it is made and put
// it in place on the worker.
thread_local std::shared_ptr<const JournalChain> tlsJournals;
}  // namespace

std::shared_ptr<const JournalChain> CurrentJournals() { return tlsJournals; }

// Replaces the chain in place instead of extending it: to nest a step, the new link's outer must
// hold the current chain. Objects must end on the thread that made them and in reverse order, or
// the destructor puts back the wrong chain.
JournalsInPlace::JournalsInPlace(std::shared_ptr<const JournalChain> chain) : previous_(std::move(tlsJournals)) {
  tlsJournals = std::move(chain);
}

JournalsInPlace::~JournalsInPlace() { tlsJournals = std::move(previous_); }

VerdictCache::VerdictCache(std::shared_ptr<TieredCache> store, VerdictLifetimes lifetimes)
    : store_(std::move(store)), lifetimes_(lifetimes) {}

std::string VerdictCache::Key(std::initializer_list<std::string_view> fields) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, digests::Sha256(), nullptr);
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  std::string head = "tessary verdict " + std::to_string(kFormat) + "\n";
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  EVP_DigestUpdate(ctx, head.data(), head.size());
  for (std::string_view f : fields) {
    // Length-prefixed, so no two lists of fields read alike.
    std::string size = std::to_string(f.size()) + ":";
    // For example, {"ab", "c"} is hashed as "2:ab1:c" and {"a", "bc"} as "1:a2:bc"; without the
    // sizes both would be "abc".
    EVP_DigestUpdate(ctx, size.data(), size.size());
    EVP_DigestUpdate(ctx, f.data(), f.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Two lower-case hex digits for each byte, high half first: 0xAF gives "af". The 32 bytes of a
  // SHA-256 make a key of 64 characters.
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

VerdictCache::Ahead VerdictCache::lookAhead(const std::string& key, const std::string& what) {
  auto found = lookup(key, what);
  Ahead ahead;
  if (found) {
    // Parsed just to fill Ahead; the raw payload is what is kept, and the typed reader parses it
    // again.
    auto j = parse(found->answer);
    ahead.found = static_cast<bool>(j);
    ahead.published = j && j->value("published", false);
  }
  // An entry that does not parse is noted as missing. This has to come before the move below,
  // since it reads found->expires.
  for (const auto& journal : journals()) ahead.found ? journal->found(found->expires) : journal->missing(key);
  // lookup() takes this same non-recursive mutex, so it must not be held across that call.
  std::lock_guard lock(aheadMu_);
  // A miss is kept too, as an empty optional, so the next lookup of the key does not ask the store
  // again.
  ahead_[key] = std::move(found);
  return ahead;
}

template <class T>
std::optional<Cached<T>> VerdictCache::noted(AnswerKind kind, const std::string& key, const std::string& what,
                                             std::optional<Cached<T>> answer) {
  // Only an answer that reads counts as one: the asker goes to the vendor
  // after an entry it could not use, as after a miss.
  for (const auto& j : journals()) answer ? j->found(answer->expires) : j->missing(key);
  // Only the steps on this thread, innermost first, learn which answer it was. Journals from
  // openJournal() see other threads' lookups as well, so they get expiries and keys but no used
  // answers. A fresh UsedAnswer is built for each link because each journal takes its own by move.
  for (const JournalChain* c = tlsJournals.get(); c; c = c->outer.get()) {
    UsedAnswer used{kind, key, what};
    answer ? c->journal->use(std::move(used)) : c->journal->ask(std::move(used));
  }
  return answer;
}

// Goes through the public readers, so the answer is noted again in the current journals and an
// outer step expires with it. An entry that is gone is noted as missing.
std::optional<std::string> VerdictCache::usedAgain(const UsedAnswer& used) {
  switch (used.kind) {
    case AnswerKind::JavaSignatures:
      if (auto hit = javaSignatures(used.key, used.what)) return CacheLine(used.what, AnswerText(hit->answer), *hit);
      break;
    case AnswerKind::Copy:
      if (auto hit = copy(used.key, used.what)) return CacheLine(used.what, AnswerText(hit->answer), *hit);
      break;
    case AnswerKind::Provenance:
      if (auto hit = provenance(used.key, used.what)) return CacheLine(used.what, AnswerText(hit->answer), *hit);
      break;
    case AnswerKind::Cosign:
      // The text is fixed because readCosign() returns nothing but verified outcomes. used.what
      // stays the bare blob name, and the command is added for the line alone.
      if (auto hit = cosign(used.key, used.what)) return CacheLine(CosignSubject(used.what), "verified", *hit);
      break;
  }
  return std::nullopt;
}

std::string AnswerText(const JavaSignatureAnswer& answer) {
  return answer.published ? "signature verified" : "no signature files published";
}

std::string AnswerText(const CopyAnswer& answer) { return answer.published ? "copy's digest" : "no copy published"; }

std::string AnswerText(const ProvenanceAnswer& answer) {
  switch (answer.kind) {
    case ProvenanceAnswer::Kind::FetchNotFound: return "no provenance published";
    case ProvenanceAnswer::Kind::NoBundle: return "no provenance bundle published";
    case ProvenanceAnswer::Kind::Verified: break;
  }
  return "provenance verified";
}

std::string CosignSubject(const std::string& blob) { return "cosign verify-blob " + blob; }

std::shared_ptr<VerdictJournal> VerdictCache::openJournal() {
  auto journal = std::make_shared<VerdictJournal>();
  std::lock_guard lock(journalsMu_);
  journals_.push_back(journal);
  return journal;
}

// The holder can still read the journal afterwards. A thread that copied the list just before may
// still add a note.
void VerdictCache::closeJournal(const std::shared_ptr<VerdictJournal>& journal) {
  std::lock_guard lock(journalsMu_);
  std::erase(journals_, journal);
}

// Returns a copy, so journals are called without journalsMu_ held. One that is both open and in
// place gets a note twice, which changes neither its minimum expiry nor its set of open keys.
std::vector<std::shared_ptr<VerdictJournal>> VerdictCache::journals() {
  std::vector<std::shared_ptr<VerdictJournal>> all;
  {
    std::lock_guard lock(journalsMu_);
    all = journals_;
  }
  for (const JournalChain* c = tlsJournals.get(); c; c = c->outer.get()) all.push_back(c->journal);
  return all;
}

// Not added to journals_, so it hears only from threads where it is in place and needs no
// closeJournal().
std::shared_ptr<VerdictJournal> VerdictCache::openOwnJournal() { return std::make_shared<VerdictJournal>(); }

// Asks the store directly, past ahead_, and tells the journals the expiry or the miss but no
// UsedAnswer, so such entries do not appear in used().
std::optional<VerdictCache::Entry> VerdictCache::entry(const std::string& key, const std::string& what) {
  auto hit = store_->get(key, what);
  for (const auto& j : journals()) hit ? j->found(hit->entry.expires) : j->missing(key);
  if (!hit) return std::nullopt;
  // Negative when the stored time lies ahead of this clock: stored at 12:00:05 and read at
  // 12:00:00 gives -5 s, shown as zero.
  auto age = std::chrono::duration_cast<Duration>(WallClock::now() - hit->entry.stored);
  return Entry{std::move(hit->entry.value), std::max(age, Duration::zero()), hit->fromShared, hit->entry.expires};
}

void VerdictCache::storeEntry(const std::string& key, const std::string& value, WallClock::time_point expires) {
  auto lifetime = expires - WallClock::now();
  // Already expired: nothing is put, and the journals are not told, so a question missed under
  // this key stays open.
  if (lifetime <= WallClock::duration::zero()) return;
  store_->put(key, value, lifetime);
  for (const auto& j : journals()) j->stored(key, expires);
}

std::optional<Cached<std::string>> VerdictCache::lookup(const std::string& key, const std::string& what) {
  {
    std::lock_guard lock(aheadMu_);
    // Good for one lookup: the result is moved out and erased, and a later lookup asks the store.
    // Finding the key here with an empty optional is a remembered miss, not an absent one.
    if (auto it = ahead_.find(key); it != ahead_.end()) {
      auto found = std::move(it->second);
      ahead_.erase(it);
      return found;
    }
  }
  auto hit = store_->get(key, what);
  if (!hit) return std::nullopt;
  auto age = std::chrono::duration_cast<Duration>(WallClock::now() - hit->entry.stored);
  return Cached<std::string>{std::move(hit->entry.value), std::max(age, Duration::zero()), hit->fromShared,
                             hit->entry.expires};
}

void VerdictCache::store(const std::string& key, const std::string& payload, Duration lifetime) {
  // A lifetime of zero turns off keeping for that class of answer. The journals hear nothing, so
  // allAnswered() stays false for a step that missed this key.
  if (lifetime <= Duration::zero()) return;
  auto wallLifetime = std::chrono::duration_cast<WallClock::duration>(lifetime);
  store_->put(key, payload, wallLifetime);
  for (const auto& j : journals()) j->stored(key, WallClock::now() + wallLifetime);
}

std::optional<Cached<JavaSignatureAnswer>> VerdictCache::javaSignatures(const std::string& key,
                                                                        const std::string& what) {
  return noted(AnswerKind::JavaSignatures, key, what, readJavaSignatures(key, what));
}

std::optional<Cached<JavaSignatureAnswer>> VerdictCache::readJavaSignatures(const std::string& key,
                                                                            const std::string& what) {
  auto hit = lookup(key, what);
  if (!hit) return std::nullopt;
  auto j = parse(hit->answer);
  if (!j) return std::nullopt;
  JavaSignatureAnswer a;
  a.published = j->value("published", false);
  if (a.published) {
    // "Not published" is a full answer without a verification, but a published one whose
    // verification does not read is treated as a miss.
    auto v = j->contains("verification") ? toVerification((*j)["verification"]) : std::nullopt;
    if (!v) return std::nullopt;
    a.verification = std::move(*v);
    a.signatureSource = text(*j, "signatureSource");
    a.bundle = j->value("bundle", false);
  }
  return Cached<JavaSignatureAnswer>{std::move(a), hit->age, hit->fromShared, hit->expires};
}

void VerdictCache::storeJavaSignatures(const std::string& key, const JavaSignatureAnswer& a) {
  json j = {{"format", kFormat}, {"published", a.published}};
  if (a.published) {
    j["verification"] = fromVerification(a.verification);
    j["signatureSource"] = a.signatureSource;
    j["bundle"] = a.bundle;
  }
  store(key, j.dump(), a.published ? lifetimes_.verified : lifetimes_.notPublished);
}

std::optional<Cached<CopyAnswer>> VerdictCache::copy(const std::string& key, const std::string& what) {
  return noted(AnswerKind::Copy, key, what, readCopy(key, what));
}

std::optional<Cached<CopyAnswer>> VerdictCache::readCopy(const std::string& key, const std::string& what) {
  auto hit = lookup(key, what);
  if (!hit) return std::nullopt;
  auto j = parse(hit->answer);
  if (!j) return std::nullopt;
  CopyAnswer a;
  a.published = j->value("published", false);
  a.notFoundError = text(*j, "notFoundError");
  a.remoteDigest = text(*j, "remoteDigest");
  // Each state needs its own text: a published copy without a digest, or an unpublished one
  // without the 404's text, is a miss.
  if (a.published ? a.remoteDigest.empty() : a.notFoundError.empty()) return std::nullopt;
  return Cached<CopyAnswer>{std::move(a), hit->age, hit->fromShared, hit->expires};
}

// `matched` alone picks the lifetime, so callers must pass false for an unpublished copy. With the
// default lifetimes a matching copy is kept 30 days and a differing one 24 hours.
void VerdictCache::storeCopy(const std::string& key, const CopyAnswer& a, bool matched) {
  json j = {{"format", kFormat}, {"published", a.published}};
  if (a.published) j["remoteDigest"] = a.remoteDigest;
  else j["notFoundError"] = a.notFoundError;
  // A copy that differs may be rebuilt, as an unpublished one may appear.
  store(key, j.dump(), matched ? lifetimes_.verified : lifetimes_.notPublished);
}

std::optional<Cached<ProvenanceAnswer>> VerdictCache::provenance(const std::string& key, const std::string& what) {
  return noted(AnswerKind::Provenance, key, what, readProvenance(key, what));
}

std::optional<Cached<ProvenanceAnswer>> VerdictCache::readProvenance(const std::string& key,
                                                                      const std::string& what) {
  auto hit = lookup(key, what);
  if (!hit) return std::nullopt;
  auto j = parse(hit->answer);
  if (!j) return std::nullopt;
  ProvenanceAnswer a;
  // These names are what storeProvenance() writes; changing one on either side turns kept entries
  // into misses through the last branch.
  std::string kind = text(*j, "kind");
  if (kind == "fetch-not-found") {
    a.kind = ProvenanceAnswer::Kind::FetchNotFound;
    a.error = text(*j, "error");
    // The error text is the whole content of this answer, so an entry without it is a miss.
    if (a.error.empty()) return std::nullopt;
  } else if (kind == "no-bundle") {
    a.kind = ProvenanceAnswer::Kind::NoBundle;
  } else if (kind == "verified") {
    a.kind = ProvenanceAnswer::Kind::Verified;
    auto v = j->contains("verification") ? toVerification((*j)["verification"]) : std::nullopt;
    if (!v) return std::nullopt;
    a.verification = std::move(*v);
    a.foundSignatures = j->value("foundSignatures", false);
    a.signatureSource = text(*j, "signatureSource");
  } else {
    return std::nullopt;
  }
  return Cached<ProvenanceAnswer>{std::move(a), hit->age, hit->fromShared, hit->expires};
}

void VerdictCache::storeProvenance(const std::string& key, const ProvenanceAnswer& a) {
  json j = {{"format", kFormat}};
  switch (a.kind) {
    case ProvenanceAnswer::Kind::FetchNotFound:
      j["kind"] = "fetch-not-found";
      j["error"] = a.error;
      break;
    case ProvenanceAnswer::Kind::NoBundle: j["kind"] = "no-bundle"; break;
    case ProvenanceAnswer::Kind::Verified:
      j["kind"] = "verified";
      j["verification"] = fromVerification(a.verification);
      j["foundSignatures"] = a.foundSignatures;
      j["signatureSource"] = a.signatureSource;
      break;
  }
  store(key, j.dump(),
        a.kind == ProvenanceAnswer::Kind::Verified ? lifetimes_.verified : lifetimes_.notPublished);
}

std::optional<Cached<verify::Result>> VerdictCache::cosign(const std::string& key, const std::string& what) {
  return noted(AnswerKind::Cosign, key, what, readCosign(key, what));
}

std::optional<Cached<verify::Result>> VerdictCache::readCosign(const std::string& key, const std::string& what) {
  auto hit = lookup(key, what);
  if (!hit) return std::nullopt;
  auto j = parse(hit->answer);
  // There is no "not published" form here: an entry without a verification is a miss.
  if (!j || !j->contains("verification")) return std::nullopt;
  auto v = toVerification((*j)["verification"]);
  if (!v) return std::nullopt;
  return Cached<verify::Result>{std::move(*v), hit->age, hit->fromShared, hit->expires};
}

// A failed check is not kept, and its key stays open in the journals, so a step built on it does
// not count as fully answered.
void VerdictCache::storeCosign(const std::string& key, const verify::Result& verified) {
  if (!verified.Verified || verified.Error) return;
  json j = {{"format", kFormat}, {"verification", fromVerification(verified)}};
  store(key, j.dump(), lifetimes_.verified);
}

void VerdictCache::finish() { store_->finish(); }
// Counted by the store, which is not told when a reader here rejects the payload it returned.
uint64_t VerdictCache::hits() const { return store_->hits(); }
uint64_t VerdictCache::misses() const { return store_->misses(); }

}  // namespace tessary::analyzer
