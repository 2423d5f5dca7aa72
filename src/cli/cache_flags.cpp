// The cache's settings: where the disk store lives, how large it may grow,
// how long answers live, and the shared store with its key.

#include <cstdint>

#include "platform/gcc_string_warnings.h"
#include "analyzer/verdict_cache.h"
#include "cli/cache.h"
#include "cli/cache_location.h"
#include "platform/budget.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/tiered_cache.h"

namespace tessary::cli {
namespace {

// Handed on as the timeout of the shared store's settings, so it bears on runs whose store is slow
// or out of reach.
constexpr std::chrono::milliseconds kSharedTimeout{1500};
// An HMAC key shorter than this is too easy to guess.
constexpr size_t kMinKeyBytes = 16;
// Bounds the read, so that a path naming a huge file by mistake is not loaded whole.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// The environment variable goes before the file. A variable that is set but too short fails at
// once instead of falling back to the file, so a bad key is not silently replaced by another one.
Expected<std::string> hmacKey(cmdline::Command& cmd) {
  // An empty variable counts as unset. The value is taken byte for byte, without the trimming the
  // file's text gets, so a stray newline in the variable becomes part of the key and no longer
  // matches machines that lack it.
  if (std::string key = environment::Get("TESSARY_CACHE_KEY"); !key.empty()) {
    if (key.size() < kMinKeyBytes)
      return Fail("TESSARY_CACHE_KEY is too short: use at least " + std::to_string(kMinKeyBytes) + " bytes");
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    return key;
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  }
  std::string file = cmd.getString("cache-key-file").value_or("");
  if (file.empty())
    return Fail(
        "a shared cache needs a key to sign its entries: set TESSARY_CACHE_KEY or --cache-key-file (the same on "
        "every machine that shares the store)");
  auto text = ReadFileLimited(file, kMaxKeyFileBytes);
  if (!text) return Fail(Error::Wrap(text.error(), "cannot read --cache-key-file"));
  // Drops the newline that editors leave at the end of a file. The length is checked afterwards:
  // 16 characters and a newline pass, 15 and a newline fail.
  std::string key = strings::TrimSpace(*text);
  if (key.size() < kMinKeyBytes)
    return Fail("--cache-key-file " + file + " holds too short a key: use at least " + std::to_string(kMinKeyBytes) +
                " bytes");
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  return key;
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
}

// An empty optional means that no shared store was asked for, which is no error. Once a URL is
// given, a bad URL or a missing key is a failure, so the run does not quietly go on without the
// store.
Expected<std::optional<SharedCacheSettings>> sharedSettings(cmdline::Command& cmd) {
  std::string url = cmd.getString("cache-url").value_or("");
  if (url.empty()) return std::optional<SharedCacheSettings>();
  auto endpoint = ParseRedisURL(url);
  if (!endpoint) return Fail(Error::Wrap(endpoint.error(), "invalid --cache-url"));
  // A password in the URL wins; the variable fills in only when the URL has none, which lets the
  // password stay off the command line.
  if (endpoint->password.empty()) endpoint->password = environment::Get("TESSARY_CACHE_PASSWORD");
  auto key = hmacKey(cmd);
  // The message names the store by endpoint->shown and not by the raw URL, which can hold the
  // password. It has to be built before the endpoint is moved from below.
  if (!key) return Fail(Error::Wrap(key.error(), "refusing the shared cache " + endpoint->shown));
  SharedCacheSettings s;
  s.endpoint = std::move(*endpoint);
  s.hmacKey = std::move(*key);
  s.timeout = kSharedTimeout;
  // Keeps these entries apart from other keys in the same store. A changed prefix leaves the
  // entries already stored there unreachable.
  s.keyPrefix = "tessary:verdict:";
  return std::optional<SharedCacheSettings>(std::move(s));
}

}  // namespace

void AddCacheFlags(cmdline::FlagSet& persistent) {
  persistent.addBool("no-cache", "", false, "Ask the vendor and cosign again: neither read nor write the verdict cache");
  persistent.addString("cache-dir", "", "", "Directory of the verdict cache (default $XDG_CACHE_HOME/tessary or ~/.cache/tessary)");
  // The size stays text here and is parsed when the cache opens. The same default is repeated as
  // the fallback in OpenVerdictCache, so change both together.
  persistent.addString("cache-max-size", "", "256MiB", "Largest size of the verdict cache on disk, the oldest entries going first (0: no limit)");
  persistent.addDuration("cache-not-published-ttl", "", std::chrono::hours(24),
                         "How long a \"not published\" (404) answer is kept");
  persistent.addDuration("cache-verified-ttl", "", std::chrono::hours(24 * 30), "How long a verified answer is kept");
  persistent.addString("cache-url", "", "", "Shared verdict cache read and written after the disk (redis:// or rediss://)");
  persistent.addString("cache-key-file", "", "",
                       "File holding the key that signs shared cache entries (or TESSARY_CACHE_KEY)");
}

Expected<std::shared_ptr<analyzer::VerdictCache>> OpenVerdictCache(cmdline::Command& cmd,
                                                                   std::shared_ptr<const Diagnostics> diagnostics) {
  // Comes first, so with --no-cache a malformed size or shared URL cannot fail the run. The null
  // pointer is a successful result that callers must expect.
  if (cmd.getBool("no-cache").value_or(false)) return std::shared_ptr<analyzer::VerdictCache>();
  analyzer::VerdictLifetimes lifetimes;
  // The fallback is the struct's own default, used when the lookup of the flag fails.
  lifetimes.notPublished = cmd.getDuration("cache-not-published-ttl").value_or(lifetimes.notPublished);
  lifetimes.verified = cmd.getDuration("cache-verified-ttl").value_or(lifetimes.verified);
  auto maxBytes = ParseByteSize(cmd.getString("cache-max-size").value_or("256MiB"));
  if (!maxBytes) return Fail(Error::Wrap(maxBytes.error(), "invalid value for --cache-max-size (or TESSARY_CACHE_MAX_SIZE)"));
  // Settled before the disk store, because a wrong shared setting must stop the run while a
  // missing disk directory need not.
  TRY_ASSIGN(auto shared, sharedSettings(cmd));

  // A missing directory is not fatal: with a shared store the run uses that alone, and with
  // neither the result is null.
  auto directory = CacheDirectory(cmd);
  if (!directory) {
    // No home to keep it in (a bare container): nothing to warn about on every run.
    diagnostics->verbose("No verdict cache on disk: " + directory.error().message() + "\n");
    if (!shared) return std::shared_ptr<analyzer::VerdictCache>();
  }
  // The database is opened when the run first asks the cache: a run with
  // nothing to look up (a directory without archives, a help text) pays nothing.
  TieredCache::LocalOpener openLocal;
  // The opener runs after this function has returned, so it captures copies and shares ownership
  // of the diagnostics. Without a directory it stays an empty function. If opening fails, it warns
  // and returns null instead of failing the run.
  if (directory)
    openLocal = [dir = *directory, bytes = *maxBytes, diagnostics]() -> std::unique_ptr<DiskCache> {
      auto opened = DiskCache::Open(dir, bytes);
      if (opened) return std::move(*opened);
      diagnostics->always("Warning: no verdict cache on disk: " + opened.error().message() + "\n");
      return nullptr;
    };
  auto store = std::make_shared<TieredCache>(std::move(openLocal), std::move(shared), diagnostics);
  return std::make_shared<analyzer::VerdictCache>(std::move(store), lifetimes);
}

}  // namespace tessary::cli
