// ZIP analysis: the archive is extracted safely into a temporary directory and
// every extracted file that is itself an archive is analysed by the pool.

#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/archive_support.h"
#include "analyzer/worker_pool.h"
#include "archive/extractor.h"
#include "filetypes/filetypes.h"
#include "platform/tempfs.h"

namespace tessary::analyzer {
namespace {

// Extraction failures the user can act on get a message of their own.
Error zipExtractionError(const std::string& path, const Error& err) {
  if (err.contains("not a valid zip file")) return Error::New("corrupt ZIP file: " + path + " - Cannot read central directory");
  if (isDiskFull(err)) return diskFullFailure(path);
  if (err.contains("unsupported compression")) return Error::New("unsupported compression method in " + path);
  return Error::Wrap(err, "failed to extract zip file");
}

}  // namespace

Expected<Result> Analyzer::analyzeZip(const Ctx& ctx, const std::string& path) {
  Result result;
  result.Details = "No verified artifacts found in ZIP";

  auto tempDir = TempDir::Create("tessary-zip-extract-");
  if (!tempDir) return Fail(temporaryStorageFailure(Error::Wrap(tempDir.error(), "failed to create temp directory")));
  tempDir->onRemovalFailure(
      [this](const Error& e) { diagnostics()->warn("Failed to remove temp directory: " + e.message() + "\n"); });

  auto extractor =
      archive::Extractor::NewExtractor({archive::WithDiagnostics(diagnostics()), archive::WithContext(ctx)});
  archive::Extraction extraction = extractor.ExtractZipFile(path, tempDir->path());
  // Declared after the directory, so the files go first on every way out.
  struct FilesCleanup {
    const std::vector<archive::ExtractedFile>& files;
    ~FilesCleanup() { archive::CleanupExtractedFiles(files); }
  } filesCleanup{extraction.files};
  if (extraction.error) return Fail(zipExtractionError(path, extraction.error));

  std::vector<std::string> archives;
  for (const auto& f : extraction.files) {
    if (filetypes::IsArchiveFile(f.Path)) archives.push_back(f.FullPath);
  }
  if (!archives.empty()) {
    diagnostics()->verbosef("Processing {} nested archives in parallel\n", archives.size());
    NestedArchives nested = analyzeArchivesWithPool(*this, ctx, archives, maxWorkers());
    // Nested analyses cut short by the end of this one are not failures of
    // their own: the whole analysis ends with that.
    if (Error e = ctx.err()) return Fail(e);
    if (nested.storageFailure) return Fail(nested.storageFailure);
    if (nested.firstError)
      diagnostics()->warn("Error while processing archives: " + nested.firstError.message() + "\n");
    for (auto& n : nested.results) result.NestedResults.push_back(std::move(n));
  }
  return result;
}

}  // namespace tessary::analyzer
