#pragma once
// A key/value store on disk with expiry and a size bound, shared by any
// number of processes at once: one SQLite database in write-ahead-log mode.
// SQLite's transactions make every entry whole or absent whatever moment a
// process is killed at, its locks let concurrent runs read and write the
// same file, and one file holds what would otherwise be a tree of small
// files to walk for the size bound and the statistics.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessary {

using WallClock = std::chrono::system_clock;

struct CacheEntry {
  std::string value;
  WallClock::time_point stored;
  WallClock::time_point expires;
};

struct DiskCacheStats {
  std::string path;  // the database file
  uint64_t entries = 0;
  uint64_t bytes = 0;  // of the entries' keys and values
  uint64_t fileBytes = 0;  // of the database and its log on disk
  std::optional<WallClock::time_point> oldest;
  // What the last run that closed the store counted.
  uint64_t lastHits = 0;
  uint64_t lastMisses = 0;
  std::optional<WallClock::time_point> lastRun;
};

class DiskCache {
public:
  // Opens (making it, mode 0700, with missing parents) `directory` and the
  // database in it (mode 0600); `maxBytes` bounds the entries (0: no bound). Fails when the directory cannot be made or
  // the database cannot be opened.
  static Expected<std::unique_ptr<DiskCache>> Open(const std::string& directory, uint64_t maxBytes);
  ~DiskCache();
  DiskCache(const DiskCache&) = delete;
  DiskCache& operator=(const DiskCache&) = delete;

  // The entry under `key` while it has not expired. An unreadable or damaged
  // entry is no entry (and is dropped).
  std::optional<CacheEntry> get(const std::string& key);
  // Stores (or replaces) an entry. Stores are written a batch at a time, in
  // one transaction (a run stores by the thousand, and a commit each cost
  // more than the lookups): at the latest by trim(), stats(), clean() or the
  // end of the store; get() sees them at once. A failed batch leaves the
  // store as it was.
  Status put(const std::string& key, const std::string& value, WallClock::duration lifetime);
  // Writes the stores not written yet.
  Status flush();
  // Removes expired entries, then the oldest until the entries fit the size
  // bound. Returns how many went.
  Expected<uint64_t> trim();
  // Removes every entry stored before `cutoff` (all of them without one).
  Expected<uint64_t> clean(std::optional<WallClock::time_point> cutoff);
  // Records a run's lookups for `stats`.
  Status recordRun(uint64_t hits, uint64_t misses);
  Expected<DiskCacheStats> stats();
  // How many entries (expired ones included, until trimmed) have keys that
  // begin with `prefix`.
  Expected<uint64_t> countKeysWithPrefix(const std::string& prefix);

  const std::string& path() const { return path_; }

  // The file name of the database inside the cache directory.
  static constexpr const char* kFileName = "verdicts.sqlite";

private:
  DiskCache(std::string path, uint64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}
  Status setUp();
  Status exec(const char* sql);
  Error lastError(const std::string& what) const;
  sqlite3_stmt* kept(sqlite3_stmt*& slot, const char* sql);
  Status flushLocked();

  std::string path_;
  uint64_t maxBytes_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* getStatement_ = nullptr;
  sqlite3_stmt* putStatement_ = nullptr;
  // Stores not written yet, by key; their size.
  std::unordered_map<std::string, CacheEntry> pending_;
  size_t pendingBytes_ = 0;
};

}  // namespace tessary
