/*
 * Serialises a finished archive analysis, finds it again and decides whether a new one may be
 * stored. KeptArchive drives this for one archive: lookUp() hashes the file and tries the store,
 * and watch() puts a journal in place that gathers the answers an analysis uses. keep() then
 * stores nothing unless lookUp() has set the key and watch() the journal, so both must come before
 * it. ArchiveCache forms keys and moves entries through the verdict store, while the encode and
 * decode functions share one byte layout and must change together.
 */
#include "analyzer/archive_cache.h"

#include "analyzer/analyzer.h"
#include "analyzer/kept_settings.h"
#include "analyzer/result_codec.h"

namespace tessary::analyzer {
namespace {

constexpr std::string_view kMagic = "tessary archive\n";
// Larger entries are not kept: they would crowd out thousands of answers
// in the store's size bound, and near Redis' limit on one value.
constexpr size_t kMaxEntryBytes = size_t{32} << 20;

// These numbers are written into stored entries, so renumbering AnswerKind changes what old
// entries mean and calls for a new kFormat.
constexpr uint64_t kindNumber(AnswerKind kind) { return static_cast<uint64_t>(kind); }

}  // namespace

Expected<std::string> EncodeArchiveAnalysis(const ArchiveAnalysis& analysis, const std::string& dir,
                                            const std::string& path) {
  codec::Placement p{"", dir};
  codec::Writer w;
  w.text(dir);
  // The directory itself is left out of the search for the archive's path below; only the result
  // and the answers after it can refuse the entry.
  const size_t afterDir = w.bytes().size();
  if (!codec::WriteResult(w, analysis.result, p)) return Fail("the result names an image");
  w.number(analysis.answers.size());
  for (const auto& a : analysis.answers) {
    w.number(kindNumber(a.kind));
    w.text(a.key);
    w.text(a.what);
  }
  // A result that names the archive where it lies now would name it there
  // in every later run, wherever the same bytes were found.
  if (!path.empty() && w.bytes().find(path, afterDir) != std::string::npos)
    return Fail("the result names the archive's own path");
  return codec::Seal(kMagic, ArchiveCache::kFormat, w.bytes());
}

Expected<ArchiveAnalysis> DecodeArchiveAnalysis(const std::string& entry, const std::string& dir) {
  auto opened = codec::Open(kMagic, ArchiveCache::kFormat, entry);
  if (!opened) return Fail(Error::Wrap(opened.error(), "archive entry"));
  codec::Reader r(*opened);
  codec::Placement p{"", dir};
  std::string keptDir;
  ArchiveAnalysis analysis;
  uint64_t count = 0;
  // The order is that of the writer: the kept directory has to be read first, because reading the
  // result needs it to move paths to this run's `dir`.
  if (!r.text(keptDir) || !codec::ReadResult(r, analysis.result, p, keptDir) || !r.count(count))
    return Fail("damaged archive entry");
  analysis.answers.resize(count);
  for (auto& a : analysis.answers) {
    uint64_t kind = 0;
    // Cosign is the upper bound of the valid kinds, so a kind added after it is refused as damage
    // until this check moves too.
    if (!r.number(kind) || kind > kindNumber(AnswerKind::Cosign) || !r.text(a.key) || a.key.empty() || !r.text(a.what))
      return Fail("damaged archive entry");
    a.kind = static_cast<AnswerKind>(kind);
    a.what = codec::Placed(std::move(a.what), keptDir, dir);
  }
  // Bytes left over mean that writer and reader disagree on the layout, so the entry is refused
  // even though every field could be read.
  if (!r.atEnd()) return Fail("damaged archive entry");
  return analysis;
}

std::unique_ptr<ArchiveCache> ArchiveCache::For(const Analyzer& a) {
  if (!a.verdictCache()) return nullptr;
  return std::unique_ptr<ArchiveCache>(
      new ArchiveCache(a.verdictCache(), KeptAnalysisSettings(a, "archive settings", kFormat)));
}

std::string ArchiveCache::key(const std::string& sha256) const {
  // Apart from the answers' keys, so that the cache's statistics can count them.
  return kKeyPrefix + VerdictCache::Key({"archive", settings_, sha256});
}

// An absent entry, one that does not decode and one with a lost answer all come back as a plain
// miss, so the caller has a single fallback: analyse the archive.
std::optional<ArchiveCache::Hit> ArchiveCache::find(const std::string& key, const std::string& dir,
                                                    const std::string& what) const {
  auto entry = verdicts_->entry(key, what);
  if (!entry) return std::nullopt;
  auto analysis = DecodeArchiveAnalysis(entry->value, dir);
  if (!analysis) return std::nullopt;
  // Each answer found again: one that is gone (cleaned, evicted, damaged)
  // sends the archive to a full analysis, which asks again.
  Hit hit{std::move(analysis->result), {}, entry->age, entry->fromShared};
  hit.lines.reserve(analysis->answers.size());
  for (const auto& used : analysis->answers) {
    auto line = verdicts_->usedAgain(used);
    if (!line) return std::nullopt;
    hit.lines.push_back(std::move(*line));
  }
  return hit;
}

Status ArchiveCache::store(const std::string& key, const ArchiveAnalysis& analysis, const std::string& dir,
                           const std::string& path, WallClock::time_point expires) const {
  TRY_ASSIGN(std::string entry, EncodeArchiveAnalysis(analysis, dir, path));
  // The sealed entry is measured; one of exactly 32 MiB (33,554,432 bytes) is still stored.
  if (entry.size() > kMaxEntryBytes) return Fail("the archive's entry is too large to keep");
  verdicts_->storeEntry(key, entry, expires);
  return {};
}

KeptArchive::KeptArchive(const Analyzer& analyzer, std::string path, std::string dir)
    : a_(analyzer), path_(std::move(path)), dir_(std::move(dir)), cache_(ArchiveCache::For(analyzer)) {}

KeptArchive::~KeptArchive() = default;

// After a miss key_ stays set for keep() to store under. When the file cannot be hashed it stays
// empty, which makes keep() do nothing.
bool KeptArchive::lookUp() {
  if (!cache_) return false;
  auto digest = a_.fileSha256(path_);
  if (!digest) return false;  // nothing to keep it by
  key_ = cache_->key(*digest);
  auto hit = cache_->find(key_, dir_, path_);
  if (!hit) return false;
  if (a_.diagnostics()->isVerbose()) {
    // One block, not mixed with the lines of analyses running beside it.
    std::string block = "Analysis of " + path_ + " from the cache (stored " + FormatDuration(RoundToSeconds(hit->age)) +
                        " ago" + (hit->fromShared ? ", from the shared cache" : "") + ")\n";
    for (const auto& line : hit->lines) block += line;
    a_.verbosePrint(block);
  }
  hit_ = std::move(hit->result);
  return true;
}

void KeptArchive::watch() {
  if (!cache_) return;
  // keep() compares this count with the later one. The counter belongs to the analyzer's
  // diagnostics, so a warning raised by another archive's analysis in the meantime prevents
  // keeping as well.
  warningsBefore_ = a_.diagnostics()->warnings();
  journal_ = VerdictCache::openOwnJournal();
  // The journals already in place are chained behind the new one instead of being replaced, so
  // those of an enclosing analysis stay in the chain.
  inPlace_.emplace(std::make_shared<JournalChain>(JournalChain{journal_, CurrentJournals()}));
}

void KeptArchive::keep(const Ctx& ctx, const Result& result) {
  if (!cache_ || !journal_ || key_.empty() || spoiled_ || ctx.err() || !journal_->allAnswered() ||
      a_.diagnostics()->warnings() != warningsBefore_)
    return;
  auto expires =
      WallClock::now() + std::chrono::duration_cast<WallClock::duration>(cache_->verdicts().longestLifetime());
  // The entry must not outlive an answer it rests on: with a longest lifetime of 24 hours and one
  // answer expiring in 2, it is stored for 2.
  if (auto first = journal_->earliestExpiry(); first && *first < expires) expires = *first;
  if (auto stored = cache_->store(key_, {result, journal_->used()}, dir_, path_, expires); !stored)
    a_.verbosePrintf("Analysis of {} not kept in the cache: {}\n", path_, stored.error().message());
}

}  // namespace tessary::analyzer
