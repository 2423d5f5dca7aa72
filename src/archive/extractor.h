#pragma once
// Safe extraction of ZIP archives into a directory. Directories, resource-fork
// files ("._*"), entries that would land outside the target and entries above
// the size limit are left out; every other entry is written as a regular file
// (never a link or special file) holding at most its declared size.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/budget.h"
#include "platform/context.h"
#include "platform/diagnostics.h"
#include "platform/error.h"

namespace tessary {
class Executor;
}

namespace tessary::archive {

class ZipArchive;

// One written file.
struct ExtractedFile {
  std::string Path;      // the entry's name as stored (not cleaned)
  std::string FullPath;  // the file written: the target joined with the cleaned name
  int64_t Size = 0;      // declared uncompressed size (saturated at the largest int64)
  std::string Sha256;    // of the bytes written, lower-case hex, when WithDigests asked for it (else empty)
  std::function<void()> Cleanup;  // removes FullPath
};

// What an extraction wrote, and why it stopped early (empty on success). On
// an error the records of the files written so far are still returned.
struct Extraction {
  std::vector<ExtractedFile> files;
  Error error;
};

class Extractor;
using ExtractorOption = std::function<void(Extractor&)>;

// The sink for warnings about skipped entries and failed closes/removals
// (verbose-only); the default is QuietDiagnostics().
ExtractorOption WithDiagnostics(std::shared_ptr<const Diagnostics> diagnostics);
// Stops the extraction, with the context's error, once `ctx` has ended.
ExtractorOption WithContext(Ctx ctx);
// Writes only the entries whose stored name `wanted` accepts; the others are
// never read. Every entry still passes the selection (and its warnings), and
// `wanted` has seen every entry before the first file is written.
ExtractorOption WithEntryFilter(std::function<bool(const std::string& name)> wanted);

// Charges every entry's declared size to `budget` before writing it; past the
// budget the extraction stops with the budget's error. The budget must
// outlive the extractor.
ExtractorOption WithBudget(ByteBudget* budget);

// Writes the selected entries by rank, lowest first; entries of one rank keep
// the archive's order. Without it, the archive's order.
ExtractorOption WithWriteOrder(std::function<int(const std::string& name)> rank);

// Hands over each written file as soon as it is final: no later entry of the
// extraction writes to its path (a name stored twice is handed over, once per
// entry, when the last one is written). Called on the extracting thread, in
// the order the files were written but for such repeated names.
ExtractorOption WithFileReady(std::function<void(const ExtractedFile& file)> ready);

// Computes the SHA-256 of each written file whose entry name `wanted` accepts
// while writing it (ExtractedFile::Sha256), so that nobody reads the file
// again for it.
ExtractorOption WithDigests(std::function<bool(const std::string& name)> wanted);

// Writes entries on up to `lanes` threads at once: the extracting one and
// jobs posted to `executor` (which must outlive the extraction). Files are
// handed over as without it: on the extracting thread, in order. An archive
// storing a name twice, or holding entries only libzip reads, is written on
// one thread.
ExtractorOption WithParallelWrites(Executor* executor, int lanes);

inline constexpr int64_t kDefaultMaxFileSize = int64_t{10} * 1024 * 1024 * 1024;  // 10 GiB

class Extractor {
public:
  // Size limit 10 GiB, quiet diagnostics; then the options.
  static Extractor NewExtractor(const std::vector<ExtractorOption>& options = {});

  // Opens the ZIP file (failures: "failed to open zip file: ..."), extracts
  // it into `target` and closes it.
  Extraction ExtractZipFile(const std::string& zipPath, const std::string& target) const;

  // Extracts an open archive into `target`, entries in central directory order
  // (unless a write order is given). The target is made (mode 0750) only when
  // there is an entry to write.
  Extraction ExtractZipReader(ZipArchive& archive, const std::string& target) const;

  const std::shared_ptr<const Diagnostics>& diagnostics() const { return diagnostics_; }
  int64_t maxFileSize() const { return maxFileSize_; }

private:
  friend ExtractorOption WithDiagnostics(std::shared_ptr<const Diagnostics>);
  friend ExtractorOption WithContext(Ctx);
  friend ExtractorOption WithEntryFilter(std::function<bool(const std::string&)>);
  friend ExtractorOption WithBudget(ByteBudget*);
  friend ExtractorOption WithWriteOrder(std::function<int(const std::string&)>);
  friend ExtractorOption WithFileReady(std::function<void(const ExtractedFile&)>);
  friend ExtractorOption WithDigests(std::function<bool(const std::string&)>);
  friend ExtractorOption WithParallelWrites(Executor*, int);
  Extractor();

  // An entry the selection kept, and where it goes.
  struct SelectedEntry {
    size_t index;
    std::string name;
    std::string dest;
    int64_t size;
    uint32_t permissions;
    int rank;
  };
  // Writes one entry into a fresh file (removed again on failure).
  Expected<ExtractedFile> writeEntry(ZipArchive& archive, const SelectedEntry& entry, std::unique_ptr<char[]>& buffer,
                                     std::string& lastParent) const;

  // A verbose-only line, "Warning: " included by the caller.
  void warn(const std::string& text) const;

  std::shared_ptr<const Diagnostics> diagnostics_;
  int64_t maxFileSize_ = kDefaultMaxFileSize;  // 0 or less: no limit
  Ctx ctx_ = Ctx::Background();
  std::function<bool(const std::string&)> wanted_;  // empty: every entry
  ByteBudget* budget_ = nullptr;                    // none: no total
  std::function<int(const std::string&)> rank_;     // empty: the archive's order
  std::function<void(const ExtractedFile&)> ready_;  // empty: nobody waits for files
  std::function<bool(const std::string&)> digests_;  // empty: no digests
  Executor* executor_ = nullptr;  // none: one thread writes
  int lanes_ = 1;
};

// Runs every record's Cleanup.
void CleanupExtractedFiles(const std::vector<ExtractedFile>& files);

}  // namespace tessary::archive
