// `tessary cache info` and `tessary cache clean [--older-than D]`.

#include <sys/stat.h>

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "analyzer/archive_cache.h"
#include "analyzer/layer_cache.h"
#include "cli/cache.h"
#include "cli/cache_location.h"
#include "platform/disk_cache.h"
#include "platform/duration.h"
#include "platform/environment.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/writer.h"

namespace tessary::cli {
namespace {

// Picks the unit before rounding, with one decimal above the byte range: 1023 gives "1023 B", 1536
// gives "1.5 KiB", and 1048575, one byte short of the next unit, still prints as "1024.0 KiB".
std::string bytesText(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  if (n < (uint64_t{1} << 20)) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
  if (n < (uint64_t{1} << 30)) return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576.0);
  return fmt::format("{:.1f} GiB", static_cast<double>(n) / 1073741824.0);
}

// Prints UTC, so the report reads the same whatever the machine's time zone.
std::string timeText(WallClock::time_point t) {
  std::time_t s = WallClock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  // The formatted text takes 23 characters plus the terminator for a four-digit year, so 32 bytes
  // leave room to spare.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  // The age is negative when the clock was set back after t was recorded; the clamp to zero below
  // keeps the text from showing a negative age.
  auto age = std::chrono::duration_cast<Duration>(WallClock::now() - t);
  return std::string(text) + " (" + FormatDuration(RoundToSeconds(std::max(age, Duration::zero()))) + " ago)";
}

// lstat does not follow links, so a dangling symlink counts as present. Any failure, such as a
// parent directory that may not be searched, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The report is gathered in one string and written at the end, so a failure halfway prints no
// partial report.
Status info(const CacheOptions& options) {
  TRY_ASSIGN(std::string directory, CacheDirectory(options.directory));
  std::string out = "Cache directory: " + directory + "\n";
  // Without a database file the counts are plain zeros and nothing is opened.
  if (!exists(JoinPath(directory, DiskCache::kFileName))) {
    out += "Entries: 0\nImage layers among them: 0\nArchives among them: 0\nSize: 0 B\n";
  } else {
    // The second argument is the size limit, and 0 stands for no limit, so looking at the cache
    // does not apply --cache-max-size to it.
    TRY_ASSIGN(auto cache, DiskCache::Open(directory, 0));
    TRY_ASSIGN(DiskCacheStats s, cache->stats());
    out += "Entries: " + std::to_string(s.entries) + "\n";
    // Layers and archives are told apart by key prefix alone. Both are already part of the entry
    // count above and must not be added to it.
    TRY_ASSIGN(uint64_t layers, cache->countKeysWithPrefix(analyzer::LayerCache::kKeyPrefix));
    out += "Image layers among them: " + std::to_string(layers) + "\n";
    TRY_ASSIGN(uint64_t archives, cache->countKeysWithPrefix(analyzer::ArchiveCache::kKeyPrefix));
    out += "Archives among them: " + std::to_string(archives) + "\n";
    // The limit is shown as the flag's own text, unparsed, so "256MiB" appears just as it was
    // given.
    out += "Size: " + bytesText(s.bytes) + " (" + bytesText(s.fileBytes) + " on disk, at most " +
           options.maxSize + ")\n";
    if (s.oldest) out += "Oldest entry: " + timeText(*s.oldest) + "\n";
    if (s.lastRun)
      out += "Last run: " + std::to_string(s.lastHits) + " hits, " + std::to_string(s.lastMisses) + " misses, " +
             timeText(*s.lastRun) + "\n";
  }
  // The URL may carry a password, so it must not be printed raw.
  if (!options.sharedURL.empty()) out += "Shared store: " + http::RedactURL(options.sharedURL) + "\n";
  TRY_STATUS(Stdout().write(out));
  return {};
}

// Every entry, or with --older-than only those stored before the cutoff.
Status clean(const CacheOptions& options, std::optional<Duration> olderThan) {
  TRY_ASSIGN(std::string directory, CacheDirectory(options.directory));
  // An empty cutoff selects every entry. With a duration of 24h, a run at noon today sets it to
  // noon yesterday.
  std::optional<WallClock::time_point> cutoff;
  if (olderThan) cutoff = WallClock::now() - std::chrono::duration_cast<WallClock::duration>(*olderThan);
  // Stays 0 when there is no database file, so cleaning a cache that was never written succeeds
  // and reports "Removed 0 entries".
  uint64_t removed = 0;
  if (exists(JoinPath(directory, DiskCache::kFileName))) {
    TRY_ASSIGN(auto cache, DiskCache::Open(directory, 0));
    TRY_ASSIGN(removed, cache->clean(cutoff));
  }
  TRY_STATUS(Stdout().write("Removed " + std::to_string(removed) + (removed == 1 ? " entry" : " entries") +
                            " from " + directory + "\n"));
  return {};
}

}  // namespace

// The first source that is set wins. A relative XDG_CACHE_HOME is passed over, as the XDG base
// directory rules ask, and HOME decides instead.
Expected<std::string> CacheDirectory(const std::string& directory) {
  // A directory given by the caller is used as it is, without "tessary" appended: "/tmp/c/" is
  // only cleaned, not extended.
  if (!directory.empty()) return CleanPath(directory);
  if (std::string xdg = environment::Get("XDG_CACHE_HOME"); !xdg.empty() && xdg.front() == '/')
    return JoinPath(CleanPath(xdg), "tessary");
  if (std::string home = environment::Get("HOME"); !home.empty()) return JoinPath(CleanPath(home), ".cache/tessary");
  return Fail("neither --cache-dir, XDG_CACHE_HOME nor HOME is set");
}

std::unique_ptr<cmdline::Command> newCacheCmd() {
  auto cmd = std::make_unique<cmdline::Command>();
  cmd->use = "cache";
  cmd->shortDesc = "Show or clear the verdict cache";
  cmd->longDesc =
      "The verdict cache keeps what the vendor's repository and cosign answered about each artifact,\n"
      "so that a run over the same bytes asks nothing again, and the analysis of each image layer,\n"
      "so that a layer met again is neither read nor analysed.";

  auto infoCmd = std::make_unique<cmdline::Command>();
  infoCmd->use = "info";
  infoCmd->shortDesc = "Where the cache is, its entries, size, oldest entry, and the last run's hits and misses";
  // The options are read inside the callback because the flags have their values only once the
  // command line is parsed.
  infoCmd->run = [](cmdline::Command& self, const cmdline::Command::Args&) -> Status {
    TRY_ASSIGN(CacheOptions options, ReadCacheOptions(self));
    return info(options);
  };

  auto cleanCmd = std::make_unique<cmdline::Command>();
  cleanCmd->use = "clean";
  cleanCmd->shortDesc = "Remove the cache's entries (only those older than --older-than when given)";
  // The zero default does not mean "remove all"; whether the flag was given is what counts, as the
  // callback below checks.
  cleanCmd->flags().addDuration("older-than", "", Duration::zero(), "Remove only entries stored longer ago than this");
  cleanCmd->run = [](cmdline::Command& self, const cmdline::Command::Args&) -> Status {
    TRY_ASSIGN(CacheOptions options, ReadCacheOptions(self));
    TRY_ASSIGN(const cmdline::Flag* olderThan, self.definedFlag("older-than"));
    // Leaving the flag out gives no cutoff and removes everything, while an explicit zero duration
    // sets the cutoff to the present moment.
    return clean(options, olderThan->changed() ? std::optional<Duration>(olderThan->durationValue()) : std::nullopt);
  };

  cmd->addCommand(std::move(infoCmd));
  cmd->addCommand(std::move(cleanCmd));
  return cmd;
}

}  // namespace tessary::cli
