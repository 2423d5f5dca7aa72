#include "platform/disk_cache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <openssl/evp.h>

#include "platform/errno.h"
#include "platform/message_digest.h"
#include "platform/paths.h"

namespace tessary {
namespace {

// Another run holding the write lock keeps it for one small transaction;
// waiting this long covers many of them queued up.
constexpr int kBusyTimeoutMs = 10000;

// Times are kept in milliseconds since the epoch.
int64_t toMillis(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
WallClock::time_point fromMillis(int64_t ms) {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::milliseconds(ms)));
}

// A check over key and value, so that a row damaged on disk (or written by
// something else) reads as no entry.
std::string checkOf(const std::string& key, const std::string& value) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, digests::Sha256(), nullptr);
  uint64_t keySize = key.size();
  EVP_DigestUpdate(ctx, &keySize, sizeof keySize);
  EVP_DigestUpdate(ctx, key.data(), key.size());
  EVP_DigestUpdate(ctx, value.data(), value.size());
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(md), 16);
}

// Missing directories are made owner-only; existing ones, links to
// directories among them (a ~/.cache kept elsewhere), are taken as they are.
Status makeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  if (errno != ENOENT) return Fail(SystemError("mkdir", path, errno));
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY_STATUS(makeDirectories(path.substr(0, slash)));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SystemError("mkdir", path, errno));
  return {};
}

// One prepared statement, finalised on every way out; or one of the store's
// kept statements, reset for its next use on every way out.
class Statement {
public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  explicit Statement(sqlite3_stmt* kept) : stmt_(kept), kept_(true), rc_(kept ? SQLITE_OK : SQLITE_ERROR) {}
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  Statement& bind(int i, const std::string& text) {
    sqlite3_bind_blob(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  int step() { return sqlite3_step(stmt_); }
  std::string blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }
  int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

private:
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
  int rc_;
};

// A batch of stores is written once it holds this many entries or bytes.
constexpr size_t kBatchEntries = 256;
constexpr size_t kBatchBytes = size_t{4} << 20;

constexpr const char* kGetSQL = "SELECT value, stored, expires, check_sum FROM entries WHERE key = ?1";
constexpr const char* kPutSQL =
    "INSERT OR REPLACE INTO entries (key, value, stored, expires, size, check_sum) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries ("
    " key BLOB PRIMARY KEY, value BLOB NOT NULL, stored INTEGER NOT NULL, expires INTEGER NOT NULL,"
    " size INTEGER NOT NULL, check_sum BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS entries_by_age ON entries(stored);"
    "CREATE TABLE IF NOT EXISTS runs (name TEXT PRIMARY KEY, value INTEGER NOT NULL);";

uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

Expected<std::unique_ptr<DiskCache>> DiskCache::Open(const std::string& directory, uint64_t maxBytes) {
  TRY_STATUS(makeDirectories(directory));
  std::string path = JoinPath(directory, kFileName);
  // Made owner-only before SQLite sees it (its log files take the same
  // mode); a link planted in its place is refused, not followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  ::close(fd);

  std::unique_ptr<DiskCache> cache(new DiskCache(path, maxBytes));
  int rc = sqlite3_open_v2(path.c_str(), &cache->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) return Fail(cache->lastError("open " + path));
  sqlite3_busy_timeout(cache->db_, kBusyTimeoutMs);
  // WAL: readers never wait for a writer. NORMAL: a commit is not synced
  // to disk at once, but a crash can only lose the last commits, never
  // damage the database.
  TRY_STATUS(cache->setUp());
  return cache;
}

Status DiskCache::setUp() {
  // Switching a new database to WAL takes it whole, which SQLite's busy
  // handler does not wait for: runs that start together take turns here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline)
      return Fail(lastError("cache database " + path_));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DiskCache::~DiskCache() {
  {
    std::lock_guard lock(mu_);
    (void)flushLocked();  // best effort: what is not written is asked again
  }
  for (sqlite3_stmt* kept : {getStatement_, putStatement_}) sqlite3_finalize(kept);
  if (db_) sqlite3_close_v2(db_);
}

// Lookups and stores come by the hundred in a run: each is prepared once.
sqlite3_stmt* DiskCache::kept(sqlite3_stmt*& slot, const char* sql) {
  if (!slot) sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
  return slot;
}

Status DiskCache::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return Fail("cache database " + path_ + ": " + text);
}

Error DiskCache::lastError(const std::string& what) const {
  return Error::New(what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

std::optional<CacheEntry> DiskCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(key); it != pending_.end()) {
    if (it->second.expires > WallClock::now()) return it->second;
    pending_.erase(it);
    return std::nullopt;
  }
  Statement q(kept(getStatement_, kGetSQL));
  if (!q.ok()) return std::nullopt;
  q.bind(1, key);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  CacheEntry entry{q.blob(0), fromMillis(q.integer(1)), fromMillis(q.integer(2))};
  bool damaged = q.blob(3) != checkOf(key, entry.value);
  if (damaged || entry.expires <= WallClock::now()) {
    Statement drop(db_, "DELETE FROM entries WHERE key = ?1");
    if (drop.ok()) drop.bind(1, key).step();
    return std::nullopt;
  }
  return entry;
}

Status DiskCache::put(const std::string& key, const std::string& value, WallClock::duration lifetime) {
  std::lock_guard lock(mu_);
  auto now = WallClock::now();
  pending_.insert_or_assign(key, CacheEntry{value, now, now + lifetime});
  pendingBytes_ += key.size() + value.size();
  if (pending_.size() < kBatchEntries && pendingBytes_ < kBatchBytes) return {};
  return flushLocked();
}

Status DiskCache::flush() {
  std::lock_guard lock(mu_);
  return flushLocked();
}

Status DiskCache::flushLocked() {
  if (pending_.empty()) return {};
  std::unordered_map<std::string, CacheEntry> batch;
  batch.swap(pending_);
  pendingBytes_ = 0;
  // BEGIN IMMEDIATE takes the write lock first, so that the busy timeout
  // waits for another run's batch instead of failing half-way.
  TRY_STATUS(exec("BEGIN IMMEDIATE"));
  const auto now = WallClock::now();
  for (const auto& [key, entry] : batch) {
    if (entry.expires <= now) continue;
    Statement q(kept(putStatement_, kPutSQL));
    bool written = q.ok();
    if (written) {
      q.bind(1, key).bind(2, entry.value).bind(3, toMillis(entry.stored)).bind(4, toMillis(entry.expires));
      q.bind(5, static_cast<int64_t>(key.size() + entry.value.size())).bind(6, checkOf(key, entry.value));
      written = q.step() == SQLITE_DONE;
    }
    if (!written) {
      Error failed = lastError("cache database " + path_);
      (void)exec("ROLLBACK");
      return Fail(failed);
    }
  }
  return exec("COMMIT");
}

Expected<uint64_t> DiskCache::trim() {
  std::lock_guard lock(mu_);
  TRY_STATUS(flushLocked());
  Statement expired(db_, "DELETE FROM entries WHERE expires <= ?1");
  if (!expired.ok()) return Fail(lastError("cache database " + path_));
  expired.bind(1, toMillis(WallClock::now()));
  if (expired.step() != SQLITE_DONE) return Fail(lastError("cache database " + path_));
  uint64_t removed = static_cast<uint64_t>(sqlite3_changes(db_));
  if (maxBytes_ == 0) return removed;  // no bound
  // Newest first, the entries past the bound go.
  Statement oldest(db_,
                   "DELETE FROM entries WHERE key IN (SELECT key FROM (SELECT key, SUM(size) OVER "
                   "(ORDER BY stored DESC, key ROWS UNBOUNDED PRECEDING) AS running FROM entries) WHERE running > ?1)");
  if (!oldest.ok()) return Fail(lastError("cache database " + path_));
  oldest.bind(1, static_cast<int64_t>(maxBytes_));
  if (oldest.step() != SQLITE_DONE) return Fail(lastError("cache database " + path_));
  return removed + static_cast<uint64_t>(sqlite3_changes(db_));
}

Expected<uint64_t> DiskCache::clean(std::optional<WallClock::time_point> cutoff) {
  std::lock_guard lock(mu_);
  TRY_STATUS(flushLocked());
  Statement q(db_, cutoff ? "DELETE FROM entries WHERE stored < ?1" : "DELETE FROM entries");
  if (!q.ok()) return Fail(lastError("cache database " + path_));
  if (cutoff) q.bind(1, toMillis(*cutoff));
  if (q.step() != SQLITE_DONE) return Fail(lastError("cache database " + path_));
  uint64_t removed = static_cast<uint64_t>(sqlite3_changes(db_));
  // Gives the space back to the file system once the log is folded in.
  (void)exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM;");
  return removed;
}

Status DiskCache::recordRun(uint64_t hits, uint64_t misses) {
  std::lock_guard lock(mu_);
  Statement q(db_, "INSERT OR REPLACE INTO runs (name, value) VALUES ('hits', ?1), ('misses', ?2), ('at', ?3)");
  if (!q.ok()) return Fail(lastError("cache database " + path_));
  q.bind(1, static_cast<int64_t>(hits)).bind(2, static_cast<int64_t>(misses)).bind(3, toMillis(WallClock::now()));
  if (q.step() != SQLITE_DONE) return Fail(lastError("cache database " + path_));
  return {};
}

Expected<DiskCacheStats> DiskCache::stats() {
  std::lock_guard lock(mu_);
  TRY_STATUS(flushLocked());
  DiskCacheStats s;
  s.path = path_;
  Statement q(db_, "SELECT COUNT(*), COALESCE(SUM(size), 0), MIN(stored) FROM entries");
  if (!q.ok() || q.step() != SQLITE_ROW) return Fail(lastError("cache database " + path_));
  s.entries = static_cast<uint64_t>(q.integer(0));
  s.bytes = static_cast<uint64_t>(q.integer(1));
  if (!q.isNull(2)) s.oldest = fromMillis(q.integer(2));
  Statement runs(db_, "SELECT name, value FROM runs");
  if (!runs.ok()) return Fail(lastError("cache database " + path_));
  while (runs.step() == SQLITE_ROW) {
    std::string name = runs.blob(0);
    if (name == "hits") s.lastHits = static_cast<uint64_t>(runs.integer(1));
    if (name == "misses") s.lastMisses = static_cast<uint64_t>(runs.integer(1));
    if (name == "at") s.lastRun = fromMillis(runs.integer(1));
  }
  s.fileBytes = fileSize(path_) + fileSize(path_ + "-wal");
  return s;
}

Expected<uint64_t> DiskCache::countKeysWithPrefix(const std::string& prefix) {
  std::lock_guard lock(mu_);
  TRY_STATUS(flushLocked());
  Statement q(db_, "SELECT COUNT(*) FROM entries WHERE substr(key, 1, ?) = ?");
  if (!q.ok()) return Fail(lastError("cache database " + path_));
  q.bind(1, static_cast<int64_t>(prefix.size())).bind(2, prefix);
  if (q.step() != SQLITE_ROW) return Fail(lastError("cache database " + path_));
  return static_cast<uint64_t>(q.integer(0));
}

}  // namespace tessary
