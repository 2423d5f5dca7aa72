#pragma once
// The verdict cache on the command line: its flags, the cache a check run
// opens from them, and the `cache` command (info, clean).

#include <memory>
#include <string>

#include "platform/command.h"
#include "platform/diagnostics.h"

namespace tessary::analyzer {
class VerdictCache;
}

namespace tessary::cli {

// --no-cache, --cache-dir, --cache-url, --cache-key-file, --cache-max-size
// and the two lifetimes, on the root (so the `cache` command has them too).
void AddCacheFlags(cmdline::FlagSet& persistent);

// What the cache's flags say, as given (their defaults are the flags').
struct CacheOptions {
  bool disabled = false;  // --no-cache
  std::string directory;  // --cache-dir; empty: the usual place
  std::string maxSize;    // --cache-max-size, parsed when the cache opens
  Duration notPublishedTTL{};
  Duration verifiedTTL{};
  std::string sharedURL;  // --cache-url
  std::string keyFile;    // --cache-key-file
};

// The cache's flags of `cmd`; fails when the command lacks one of them.
Expected<CacheOptions> ReadCacheOptions(const cmdline::Command& cmd);

// The run's verdict cache as the flags ask; null with --no-cache. A disk
// store that cannot be opened costs one warning and the run goes on without
// it; a shared store without an HMAC key, or flags that do not parse, fail.
Expected<std::shared_ptr<analyzer::VerdictCache>> OpenVerdictCache(const CacheOptions& options,
                                                                   std::shared_ptr<const Diagnostics> diagnostics);

// `cache` with its subcommands `info` and `clean`.
std::unique_ptr<cmdline::Command> newCacheCmd();

}  // namespace tessary::cli
