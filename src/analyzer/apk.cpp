// APK package analysis: the package is three gzip segments (signature,
// control, data). The control segment's .PKGINFO is searched for the
// vendor's marks; archives in the data segment are copied into a temporary
// directory and analysed one after the other.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analyzer.h"
#include "archive/streams.h"
#include "analyzer/archive_support.h"
#include "analyzer/worker_pool.h"
#include "platform/errno.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "filetypes/filetypes.h"
#include "platform/strings.h"
#include "platform/tempfs.h"
#include "platform/terminal.h"

namespace tessary::analyzer {

using archive::ByteSource;
using archive::FdSource;
using archive::GzipSource;
using archive::MemorySource;
using archive::TarEntry;
using archive::TarReader;
namespace {

constexpr uint64_t kMaxApkEntrySize = uint64_t{10} * 1024 * 1024 * 1024;  // 10 GiB
constexpr const char* kNoVerification = "No verification detected in APK package";

// The package is read by position (pread), never mapped: a file cut short by
// another process while it is read then ends the analysis with
// "unexpected EOF" instead of a fault on a page that no longer exists.
constexpr size_t kScanChunk = 256 * 1024;

// Offset of the next gzip magic 0x1f 0x8b at or after `from`, in the first
// `size` bytes of the file.
Expected<std::optional<uint64_t>> nextGzipMagic(int fd, uint64_t from, uint64_t size) {
  std::string chunk(kScanChunk, '\0');
  for (uint64_t at = from; at + 1 < size;) {
    // Chunks overlap by one byte, so that a pair across two chunks is found.
    archive::FileRangeSource source(fd, at, std::min<uint64_t>(size, at + kScanChunk));
    TRY_ASSIGN(size_t got, source.read(chunk.data(), chunk.size()));
    std::string_view data(chunk.data(), got);
    for (size_t i = 0; i + 1 < data.size(); ++i) {
      const void* hit = std::memchr(data.data() + i, 0x1f, data.size() - 1 - i);
      if (!hit) break;
      i = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
      if (static_cast<unsigned char>(data[i + 1]) == 0x8b) return std::optional<uint64_t>{at + i};
    }
    at += got > 1 ? got - 1 : got;
  }
  return std::optional<uint64_t>{};
}

// Start offsets of the package's segments, at most `limit`. The magic bytes
// also occur inside compressed data (in about 1-2 % of real packages), so a
// segment's end is found by decoding its gzip member; only when a member does
// not decode is the next magic pair after its start taken instead.
Expected<std::vector<uint64_t>> segmentOffsets(int fd, uint64_t size, size_t limit) {
  std::vector<uint64_t> out;
  TRY_ASSIGN(std::optional<uint64_t> at, nextGzipMagic(fd, 0, size));
  while (at && out.size() < limit) {
    out.push_back(*at);
    if (out.size() == limit) break;
    archive::FileRangeSource member(fd, *at, size);
    TRY_ASSIGN(std::optional<uint64_t> end, archive::GzipMemberEnd(member));
    TRY_ASSIGN(at, nextGzipMagic(fd, end ? *at + *end : *at + 1, size));
  }
  return out;
}

bool containsOrvaneIndicatorsInPkginfo(std::string_view text) {
  std::string lower = strings::ToLower(text);
  return strings::Contains(lower, "orvane") || strings::Contains(lower, "rebuilt");
}

// Looks for the marks chunk by chunk, so a huge .PKGINFO is never held whole.
class IndicatorScanner {
public:
  void feed(std::string_view chunk) {
    if (found_) return;
    std::string window = carry_ + strings::ToLower(chunk);
    if (containsOrvaneIndicatorsInPkginfo(window)) found_ = true;
    // Keep enough of the end for a mark split across chunks.
    carry_ = window.size() > 6 ? window.substr(window.size() - 6) : window;
  }
  bool found() const { return found_; }

private:
  std::string carry_;
  bool found_ = false;
};

Status processControlSegment(Analyzer& analyzer, ByteSource& segment, Result& result) {
  auto gz = GzipSource::Open(segment);
  if (!gz) return Fail(Error::Wrap(gz.error(), "failed to create gzip reader for control segment"));
  TarReader tar(**gz);
  TarEntry entry;
  for (;;) {
    auto more = tar.next(entry);
    if (!more) return Fail(Error::Wrap(more.error(), "error reading tar header"));
    if (!*more) return {};
    if (entry.kind == TarEntry::Kind::Directory) continue;
    if (entry.name != ".PKGINFO" && strings::BaseName(entry.name) != ".PKGINFO") continue;
    IndicatorScanner scanner;
    auto read = tar.forEachChunk([&](std::string_view chunk) { scanner.feed(chunk); });
    if (!read) return Fail(Error::Wrap(read.error(), "error reading PKGINFO content"));
    analyzer.diagnostics()->verbose("Found PKGINFO in control segment\n");
    if (scanner.found()) {
      analyzer.diagnostics()->verbose("Found Orvane indicators in PKGINFO\n");
      if (result.Details == kNoVerification)
        result.Details = "Found Orvane indicators in package metadata (verification requires signature)";
    }
    return {};
  }
}

// Runs one nested analysis on the run's executor, like the archives of any
// other kind: a chain of packages then nests on the workers' stacks, which
// are sized for the deepest allowed nesting, and its depth counts.
Expected<Result> analyzeNested(Analyzer& analyzer, const Ctx& ctx, const std::string& path) {
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(ctx, analyzer, 1);
  auto answer = pool->Submit(path, path);
  ArchiveAnalyzeResult done = pool->Await(answer);
  pool->Close();
  if (done.Error) return Fail(done.Error);
  if (!done.Result) return Fail("nested analysis did not run");
  return std::move(*done.Result);
}

// Copies the data segment's archives into `tempDir`; returns their paths.
Expected<std::vector<std::string>> extractDataSegmentArchives(Analyzer& analyzer, const Ctx& ctx, ByteSource& segment,
                                                              const std::string& tempDir) {
  auto gz = GzipSource::Open(segment);
  if (!gz) return Fail(Error::Wrap(gz.error(), "failed to create gzip reader for data segment"));
  TarReader tar(**gz);

  std::vector<std::string> archives;
  const std::string cleanTemp = CleanPath(tempDir);
  TarEntry entry;
  for (;;) {
    if (Error e = ctx.err()) return Fail(e);
    auto more = tar.next(entry);
    if (!more) return Fail(Error::Wrap(more.error(), "error reading tar header"));
    if (!*more) return archives;
    // Only regular files are copied: a link or device named like an archive
    // has no content of its own, and none is ever created on disk.
    if (entry.kind != TarEntry::Kind::Regular || !filetypes::IsArchiveFile(strings::BaseName(entry.name))) continue;
    std::string dest = JoinPath(tempDir, entry.name);
    if (!WithinDirectory(dest, tempDir) || dest == cleanTemp) continue;

    // Charged before anything is written, at most what the copy may write.
    if (auto charged = analyzer.extractionBudget().charge(
            std::min(static_cast<uint64_t>(std::max<int64_t>(entry.size, 0)), kMaxApkEntrySize));
        !charged)
      return Fail(charged.error());
    auto slash = dest.rfind('/');
    if (auto made = MakeDirectories(dest.substr(0, slash), 0750); !made)
      return Fail(Error::Wrap(made.error(), "failed to create directory"));
    auto fd = OpenFile(dest, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!fd) return Fail(Error::Wrap(fd.error(), "failed to create file"));
    auto copied = tar.copyTo(fd->get(), dest, kMaxApkEntrySize, ctx);
    if (!copied) return Fail(Error::Wrap(copied.error(), "failed to write file"));
    if (*copied >= kMaxApkEntrySize) analyzer.verbosePrintf("Warning: File size limit reached for {}\n", terminal::Sanitize(dest));
    fd->reset();
    analyzer.verbosePrintf("Found nested archive: {}\n", terminal::Sanitize(dest));
    archives.push_back(std::move(dest));
  }
}

// Copies the data segment's archives out, lets go of the package, then
// analyses the archives one after the other.
Status extractAndProcessDataSegment(Analyzer& analyzer, const Ctx& ctx, UniqueFd& fd, uint64_t segmentStart,
                                    uint64_t size, const std::string& tempDir, Result& result) {
  archive::FileRangeSource segment(fd.get(), segmentStart, size);
  auto archives = extractDataSegmentArchives(analyzer, ctx, segment, tempDir);
  if (!archives) return Fail(archives.error());
  fd.reset();  // nested packages below should not hold this one open too

  for (const auto& archive : *archives) {
    analyzer.verbosePrintf("Processing nested archive: {}\n", terminal::Sanitize(archive));
    analyzer.progressUpdate("Processing nested archive: " + strings::BaseName(archive));
    // A package whose context ended stops here rather than listing the
    // archives it still had time for.
    if (Error e = ctx.err()) return Fail(e);
    Expected<Result> nested = analyzeNested(analyzer, ctx, archive);
    if (Error e = ctx.err()) return Fail(e);
    if (!nested) {
      if (Error storage = temporaryStorageFailureIn(nested.error())) return Fail(storage);
      if (isNestingTooDeep(nested.error())) continue;  // warned about already
      analyzer.verbosePrintf("Warning: Failed to analyze nested archive: {}\n", nested.error().message());
      continue;
    }
    auto rel = RelativePath(tempDir, archive);
    std::string member = rel ? *rel : strings::BaseName(archive);
    result.NestedResults.push_back(createNestedResult(member, std::move(*nested)));
    placeNested(result.NestedResults.back(), InArchive(member), archive);
  }
  return {};
}

// Takes the descriptor over: it is closed once the data segment is read, so
// nested APKs many levels deep do not hold one descriptor each.
Status processApk(Analyzer& analyzer, const Ctx& ctx, UniqueFd fd, const std::string& tempDir, Result& result) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Wrap(Error::New("stat: " + ErrnoText(errno)), "failed to read APK file"));
  const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));

  auto offsets = segmentOffsets(fd.get(), size, 3);
  if (!offsets) return Fail(Error::Wrap(offsets.error(), "failed to read APK file"));
  if (offsets->size() < 3)
    return Fail(Error::New("invalid APK format: expected 3 gzip segments, found " + std::to_string(offsets->size())));
  archive::FileRangeSource control(fd.get(), (*offsets)[1], size);
  if (auto read = processControlSegment(analyzer, control, result); !read)
    return Fail(Error::Wrap(read.error(), "failed to process control segment"));
  if (auto payload = extractAndProcessDataSegment(analyzer, ctx, fd, (*offsets)[2], size, tempDir, result); !payload)
    return Fail(Error::Wrap(payload.error(), "failed to process data segment"));
  return {};
}

}  // namespace

Expected<Result> Analyzer::analyzeApk(const Ctx& ctx, const std::string& path) {
  Result result;
  result.Details = kNoVerification;

  auto opened = OpenRegularFile(path);
  if (!opened) return Fail(Error::Wrap(opened.error(), "failed to open APK file"));

  auto tempDir = TempDir::Create("tessary-apk-*");
  if (!tempDir) return Fail(temporaryStorageFailure(Error::Wrap(tempDir.error(), "failed to create temp directory")));

  if (auto processed = processApk(*this, ctx, std::move(*opened), tempDir->path(), result); !processed) {
    // Temporary storage that failed here or in a nested archive ends the
    // analysis with its own text, not as a fault of this package.
    if (Error storage = temporaryStorageFailureIn(processed.error())) return Fail(storage);
    if (isDiskFull(processed.error())) return Fail(diskFullFailure(path));
    return Fail(Error::Wrap(processed.error(), "error processing APK"));
  }
  return result;
}

}  // namespace tessary::analyzer
