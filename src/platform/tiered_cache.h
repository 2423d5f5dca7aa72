#pragma once
// A cache of two tiers: the store on disk (DiskCache), then optionally a
// shared Redis store that other machines read and write too. An entry found
// only in the shared store is copied to the disk. Whoever can write the
// shared store could plant any value, so each shared entry is sealed with an
// HMAC-SHA-256 under a key the readers hold; an entry whose seal does not
// check is ignored. The shared store is reached lazily, and the first time it
// fails (down, slow, refusing) it is dropped for the rest of the run with one
// warning line.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/diagnostics.h"
#include "platform/disk_cache.h"
#include "platform/error.h"
#include "platform/redis_client.h"

namespace tessary {

struct SharedCacheSettings {
  RedisEndpoint endpoint;
  std::string hmacKey;  // never empty: a shared store without one is refused before
  std::chrono::milliseconds timeout{1500};
  std::string keyPrefix;  // put before every key in the shared store
};

struct TieredHit {
  CacheEntry entry;
  bool fromShared = false;
};

class TieredCache {
public:
  // Opens the disk tier; a failure is reported by the opener and leaves the
  // cache without that tier.
  using LocalOpener = std::function<std::unique_ptr<DiskCache>()>;

  // `local` may be null (no disk tier). Lines go to `diagnostics`.
  TieredCache(std::unique_ptr<DiskCache> local, std::optional<SharedCacheSettings> shared,
              std::shared_ptr<const Diagnostics> diagnostics);
  // The disk tier opened by `openLocal` when the run first asks the cache
  // anything: a run with nothing to look up never opens the database.
  TieredCache(LocalOpener openLocal, std::optional<SharedCacheSettings> shared,
              std::shared_ptr<const Diagnostics> diagnostics);
  ~TieredCache();

  // Counts a hit or a miss.
  std::optional<TieredHit> get(const std::string& key, const std::string& what);
  void put(const std::string& key, const std::string& value, WallClock::duration lifetime);
  // Trims the disk tier to its bound and records the run's counts there.
  void finish();

  uint64_t hits() const { return hits_.load(); }
  uint64_t misses() const { return misses_.load(); }

  // The sealed form of a shared entry, and its check (exposed for tests).
  static std::string Seal(const std::string& hmacKey, const std::string& key, const CacheEntry& entry);
  static std::optional<CacheEntry> Open(const std::string& hmacKey, const std::string& key, const std::string& sealed);

private:
  RedisClient* shared();  // under sharedMu_
  void dropShared(const Error& why);
  DiskCache* local();

  LocalOpener openLocal_;
  std::once_flag localOpened_;
  std::unique_ptr<DiskCache> local_;
  std::optional<SharedCacheSettings> settings_;
  std::shared_ptr<const Diagnostics> diagnostics_;
  std::mutex sharedMu_;
  std::unique_ptr<RedisClient> client_;
  bool sharedDown_ = false;
  std::atomic<uint64_t> hits_{0}, misses_{0};
  bool finished_ = false;
};

}  // namespace tessary
