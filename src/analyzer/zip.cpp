// ZIP analysis: the archives among the entries are extracted safely into a
// temporary directory (no other entry is read) and analysed by the pool.

#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/archive_support.h"
#include "analyzer/worker_pool.h"
#include "archive/extractor.h"
#include "filetypes/filetypes.h"
#include "platform/tempfs.h"
#include "verify/file_verifier.h"

namespace tessary::analyzer {
namespace {

// Extraction failures the user can act on get a message of their own.
Error zipExtractionError(const std::string& path, const Error& err) {
  if (err.contains("not a valid zip file")) return Error::New("corrupt ZIP file: " + path + " - Cannot read central directory");
  if (isDiskFull(err)) return diskFullFailure(path);
  if (err.contains("unsupported compression")) return Error::New("unsupported compression method in " + path);
  return Error::Wrap(err, "failed to extract zip file");
}

// An archive, or a signature file named after one ("a.jar.ovn.sig").
bool isArchiveOrItsSignature(const std::string& name) {
  if (filetypes::IsArchiveFile(name)) return true;
  for (const char* suffix : {verify::kVendorSignatureSuffix, verify::kVendorCertificateSuffix,
                             verify::kVendorBundleSuffix, verify::kSignatureSuffix, verify::kCertificateSuffix}) {
    std::string_view s(suffix);
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0 &&
        filetypes::IsArchiveFile(std::string_view(name).substr(0, name.size() - s.size())))
      return true;
  }
  return false;
}

}  // namespace

Expected<Result> Analyzer::analyzeZip(const Ctx& ctx, const std::string& path) {
  Result result;
  result.Details = "No verified artifacts found in ZIP";

  auto tempDir = TempDir::Create("tessary-zip-extract-");
  if (!tempDir) return Fail(temporaryStorageFailure(Error::Wrap(tempDir.error(), "failed to create temp directory")));
  tempDir->onRemovalFailure(
      [this](const Error& e) { diagnostics()->warn("Failed to remove temp directory: " + e.message() + "\n"); });

  // Only the archives among the entries are analysed, so only they (and the
  // signature files beside them, which their analysis looks for) are written:
  // a WAR of a few JARs among thousands of classes writes a few files.
  auto extractor = archive::Extractor::NewExtractor({archive::WithDiagnostics(diagnostics()),
                                                     archive::WithContext(ctx),
                                                     archive::WithEntryFilter(isArchiveOrItsSignature)});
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
