/*
 * Serves lookups from the disk first and Redis second, and stores new values in both. What goes to
 * Redis passes through Seal and what comes back through Open; both rely on mac(), so they must
 * feed it the same text. sharedMu_ guards the Redis client and the flag that retires it. finish()
 * comes last, at the latest from the destructor.
 */
#include "platform/tiered_cache.h"

#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/strings.h"

namespace tessary {
namespace {

// Stands in the sealed text and under the HMAC alike, so after a change Open refuses entries
// sealed with the former version.
constexpr const char* kSealVersion = "v1";

// Times in milliseconds since the epoch.
int64_t millis(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
WallClock::time_point fromMillis(int64_t ms) {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::milliseconds(ms)));
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The seal binds the value to its key and its times: an entry copied under
// another key, or given a longer life, no longer checks.
std::string mac(const std::string& hmacKey, const std::string& key, const std::string& header,
                const std::string& value) {
  // The length before the key marks where the key ends, even if it holds line feeds. Key "ab",
  // stored at 1000 and expiring at 61000, gives "v1\n2:ab\n1000 61000\n" and then the value.
  std::string data = std::string(kSealVersion) + "\n" + std::to_string(key.size()) + ":" + key + "\n" + header +
                     "\n" + value;
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, hmacKey.data(), hmacKey.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &n))
    return {};
  return hex(out, n);
}

std::optional<int64_t> number(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole field must be a number: "12x", an empty field and a value beyond 64 bits give
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string TieredCache::Seal(const std::string& hmacKey, const std::string& key, const CacheEntry& entry) {
  std::string header = std::to_string(millis(entry.stored)) + " " + std::to_string(millis(entry.expires));
  return std::string(kSealVersion) + " " + mac(hmacKey, key, header, entry.value) + " " + header + "\n" + entry.value;
}

std::optional<CacheEntry> TieredCache::Open(const std::string& hmacKey, const std::string& key,
                                            const std::string& sealed) {
  auto newline = sealed.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  auto fields = strings::Split(sealed.substr(0, newline), " ");
  if (fields.size() != 4 || fields[0] != kSealVersion) return std::nullopt;
  std::string value = sealed.substr(newline + 1);
  std::string header = fields[2] + " " + fields[3];
  std::string expected = mac(hmacKey, key, header, value);
  // An empty result means the HMAC could not be computed, and must not match an empty field. Sizes
  // are compared first because CRYPTO_memcmp reads the given length from both sides, in a time
  // that does not depend on their contents.
  if (expected.empty() || fields[1].size() != expected.size() ||
      CRYPTO_memcmp(fields[1].data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  // Expiry is not judged here: an entry past its time still opens, and get() passes over it.
  auto stored = number(fields[2]), expires = number(fields[3]);
  if (!stored || !expires) return std::nullopt;
  return CacheEntry{std::move(value), fromMillis(*stored), fromMillis(*expires)};
}

TieredCache::TieredCache(std::unique_ptr<DiskCache> local, std::optional<SharedCacheSettings> shared,
                         std::shared_ptr<const Diagnostics> diagnostics)
    : local_(std::move(local)), settings_(std::move(shared)), diagnostics_(std::move(diagnostics)) {}

TieredCache::TieredCache(LocalOpener openLocal, std::optional<SharedCacheSettings> shared,
                         std::shared_ptr<const Diagnostics> diagnostics)
    : openLocal_(std::move(openLocal)), settings_(std::move(shared)), diagnostics_(std::move(diagnostics)) {}

DiskCache* TieredCache::local() {
  // Concurrent first callers wait until the opener is done. Without an opener, local_ stays as the
  // constructor set it.
  std::call_once(localOpened_, [this] {
    if (openLocal_) local_ = openLocal_();
  });
  return local_.get();
}

TieredCache::~TieredCache() { finish(); }

RedisClient* TieredCache::shared() {
  if (!settings_ || sharedDown_) return nullptr;
  if (!client_) {
    auto connected = RedisClient::Connect(settings_->endpoint, settings_->timeout);
    if (!connected) {
      dropShared(connected.error());
      return nullptr;
    }
    client_ = std::move(*connected);
  }
  return client_.get();
}

void TieredCache::dropShared(const Error& why) {
  // Not set back, so shared() gives null from here on and the warning is not repeated. The reset
  // destroys the client, so callers must not use their pointer to it afterwards.
  sharedDown_ = true;
  client_.reset();
  diagnostics_->always("Warning: shared cache " + settings_->endpoint.shown + " unavailable, going on without it: " +
                       why.message() + "\n");
}

std::optional<TieredHit> TieredCache::get(const std::string& key, const std::string& what) {
  DiskCache* disk = local();
  if (disk) {
    if (auto entry = disk->get(key)) {
      ++hits_;
      return TieredHit{std::move(*entry), false};
    }
  }
  // Held through the whole request, so threads take turns with the one client; disk hits return
  // before this.
  std::lock_guard lock(sharedMu_);
  if (RedisClient* client = shared()) {
    auto got = client->get(settings_->keyPrefix + key);
    if (!got) {
      dropShared(got.error());
    } else if (*got) {
      auto entry = Open(settings_->hmacKey, key, **got);
      if (!entry) {
        diagnostics_->verbose("Ignoring shared cache entry for " + what + ": its HMAC does not check\n");
      } else if (entry->expires > WallClock::now()) {
        // The disk copy gets only the time left: an entry sealed for 60 minutes and found after 45
        // is kept for 15. If the copy fails, the hit still counts.
        if (disk) (void)disk->put(key, entry->value, entry->expires - WallClock::now());
        ++hits_;
        return TieredHit{std::move(*entry), true};
      }
    }
  }
  // Absent, expired, refused and failed lookups all end here as one miss.
  ++misses_;
  return std::nullopt;
}

void TieredCache::put(const std::string& key, const std::string& value, WallClock::duration lifetime) {
  if (DiskCache* disk = local()) {
    if (auto stored = disk->put(key, value, lifetime); !stored)
      diagnostics_->verbose("Could not store in the cache: " + stored.error().message() + "\n");
  }
  std::lock_guard lock(sharedMu_);
  if (RedisClient* client = shared()) {
    auto now = WallClock::now();
    CacheEntry entry{value, now, now + lifetime};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime);
    if (auto sent = client->set(settings_->keyPrefix + key, Seal(settings_->hmacKey, key, entry), ms); !sent)
      dropShared(sent.error());
  }
}

void TieredCache::finish() {
  // Keeps the destructor from recording the run again after an explicit call. The flag has no
  // lock, so other threads must be done with the cache by then.
  if (finished_) return;
  finished_ = true;
  // A disk tier never opened had nothing asked of it: nothing to trim or count.
  if (!local_) return;
  (void)local_->trim();
  (void)local_->recordRun(hits_.load(), misses_.load());
}

}  // namespace tessary
