// ZIP analysis: the archives among the entries are extracted safely into a
// temporary directory (no other entry is read) and analysed by the pool as
// they land; the Python environments among them are written (only the files
// their analysis reads) and analysed after them.

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/archive_cache.h"
#include "analyzer/archive_environments.h"
#include "analyzer/archive_support.h"
#include "analyzer/worker_pool.h"
#include "archive/extractor.h"
#include "platform/cpus.h"
#include "archive/zip_archive.h"
#include "filetypes/filetypes.h"
#include "platform/paths.h"
#include "platform/tempfs.h"
#include "verify/file_verifier.h"

namespace tessary::analyzer {
namespace {

// Inflating the entries of one archive on more threads than this gains
// little: the writes then wait on the disk.
constexpr int kMaxWriteLanes = 4;

// Extraction failures the user can act on get a message of their own.
Error zipExtractionError(const std::string& path, const Error& err) {
  if (Error budget = temporaryStorageFailureIn(err)) return budget;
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

// The second pass, taken only when the entry names hold environments: their
// files go to a directory of their own, so that nothing of the first pass
// (nor anything above the archive) is taken for part of an environment.
Status analyzeZipEnvironments(Analyzer& analyzer, const Ctx& ctx, const std::string& path,
                              const std::vector<ArchiveEnvironment>& environments, Result& result) {
  auto tempDir = TempDir::Create("tessary-zip-env-");
  if (!tempDir) return Fail(temporaryStorageFailure(Error::Wrap(tempDir.error(), "failed to create temp directory")));
  tempDir->onRemovalFailure(
      [&analyzer](const Error& e) { analyzer.diagnostics()->warn("Failed to remove temp directory: " + e.message() + "\n"); });
  auto wanted = [&environments](const std::string& name) {
    std::string clean = cleanEntryName(name);
    return isInEnvironment(clean, environments) && isReadByEnvironmentAnalysis(clean);
  };
  auto extractor = archive::Extractor::NewExtractor(
      {archive::WithDiagnostics(analyzer.diagnostics()), archive::WithContext(ctx), archive::WithEntryFilter(wanted),
       archive::WithBudget(&analyzer.extractionBudget())});
  std::string top = environmentTop(tempDir->path());
  // The environments' top is there even when none of their files is written.
  if (auto made = MakeDirectories(top, 0750); !made)
    return Fail(temporaryStorageFailure(Error::Wrap(made.error(), "failed to create temp directory")));
  archive::Extraction extraction = extractor.ExtractZipFile(path, top);
  struct FilesCleanup {
    const std::vector<archive::ExtractedFile>& files;
    ~FilesCleanup() { archive::CleanupExtractedFiles(files); }
  } filesCleanup{extraction.files};
  if (extraction.error) return Fail(zipExtractionError(path, extraction.error));
  return analyzeArchiveEnvironments(analyzer, ctx, top, environments, result);
}

}  // namespace

Expected<Result> Analyzer::analyzeZip(const Ctx& ctx, const std::string& path) {
  Result result;
  result.Details = "No verified artifacts found in ZIP";

  auto opened = archive::ZipArchive::Open(path, archive::EntryList::Streamed);
  if (!opened) return Fail(zipExtractionError(path, Error::Wrap(opened.error(), "failed to open zip file")));
  archive::ZipArchive& zip = **opened;
  // Closed once extracted (nested analyses must not hold one descriptor per
  // level), and on every way out before that.
  struct CloseArchive {
    Analyzer& a;
    archive::ZipArchive& zip;
    void now() {
      if (auto st = zip.close(); !st) a.diagnostics()->verbose("Warning: Failed to close zip file: " + st.error().message() + "\n");
    }
    ~CloseArchive() { now(); }
  } closeArchive{*this, zip};

  // Only the archives among the entries are analysed, so only they (and the
  // signature files beside them, which their analysis looks for) are written:
  // a WAR of a few JARs among thousands of classes writes a few files, and
  // most JARs none, for which no directory is made either.
  bool writesAny = false;
  Status looked = zip.forEachEntry([&writesAny](size_t, const archive::ZipEntryInfo& entry) -> Status {
    if (entry.isDirectory || !isArchiveOrItsSignature(entry.name)) return {};
    writesAny = true;
    return Fail("found one");
  });
  if (!looked) writesAny = true;  // an entry to write, or a listing the extraction reports on
  std::optional<TempDir> tempDir;
  std::string target;
  if (writesAny) {
    auto made = TempDir::Create("tessary-zip-extract-");
    if (!made) return Fail(temporaryStorageFailure(Error::Wrap(made.error(), "failed to create temp directory")));
    tempDir = std::move(*made);
    tempDir->onRemovalFailure(
        [this](const Error& e) { diagnostics()->warn("Failed to remove temp directory: " + e.message() + "\n"); });
    target = tempDir->path();
  } else {
    // Named for the entries' checks only: with nothing to write it is never made.
    target = JoinPath(TempDirRoot(), "tessary-zip-extract-unwritten");
  }

  // An archive of archives met before (the same bytes) is answered from the
  // cache; else what its own analyses find is kept, unless something in it
  // went wrong or was not answered.
  std::optional<KeptArchive> kept;
  if (writesAny && verdictCache()) {
    kept.emplace(*this, path, target);
    if (kept->lookUp()) return kept->takeResult();
    kept->watch();
  }

  // The same pass records the entry names, which tell the environments.
  ArchiveEnvironmentScan scan;
  std::vector<std::string> selectedArchives;  // cleaned names, for the count announced
  auto wanted = [&scan, &selectedArchives, writesAny](const std::string& name) {
    scan.add(name);
    if (!writesAny) return false;
    if (filetypes::IsArchiveFile(name)) {
      selectedArchives.push_back(cleanEntryName(name));
      return true;
    }
    return isArchiveOrItsSignature(name);
  };

  // Each archive is analysed as soon as it is written, while the next ones
  // are inflated. The signature files go first, so that an archive's own are
  // beside it when its analysis looks.
  archive::Extraction extraction;
  // Declared after the directory, so the files go first on every way out.
  struct FilesCleanup {
    const Analyzer& a;
    const std::vector<archive::ExtractedFile>& files;
    ~FilesCleanup() {
      for (const auto& f : files) a.forgetSha256(f.FullPath);
      archive::CleanupExtractedFiles(files);
    }
  } filesCleanup{*this, extraction.files};
  Ctx poolCtx = ctx.withCancel();
  auto pool = ArchiveWorkerPool::NewArchiveWorkerPool(poolCtx, *this, maxWorkers());
  // On every way out the analyses still running are ended and waited for
  // (the pool closes after this guard) before their files are removed.
  CancelGuard endAnalyses(poolCtx);

  // An environment is one result, as in a directory: archives inside it are
  // not analysed on their own. Every name is known once files arrive.
  std::optional<std::vector<ArchiveEnvironment>> environments;
  auto knownEnvironments = [&]() -> const std::vector<ArchiveEnvironment>& {
    if (!environments) environments = scan.environments();
    return *environments;
  };
  std::vector<std::string> archives;
  std::vector<std::future<ArchiveAnalyzeResult>> answers;
  std::unordered_map<std::string, std::string> memberOf;  // file written -> its entry's name
  bool announced = false;
  auto analyzeWritten = [&](const archive::ExtractedFile& f) {
    if (!filetypes::IsArchiveFile(f.Path)) return;
    const auto& envs = knownEnvironments();
    if (!announced) {
      announced = true;
      auto count = std::count_if(selectedArchives.begin(), selectedArchives.end(),
                                 [&envs](const std::string& name) { return !isInEnvironment(name, envs); });
      if (count > 0) diagnostics()->verbosef("Processing {} nested archives in parallel\n", count);
    }
    std::string clean = cleanEntryName(f.Path);
    if (isInEnvironment(clean, envs)) return;
    archives.push_back(f.FullPath);
    memberOf[f.FullPath] = clean;
    rememberSha256(f.FullPath, f.Sha256);
    lookAheadForJavaArchive(ctx, f.FullPath);
    answers.push_back(pool->Submit(f.FullPath, f.FullPath));
  };
  auto signaturesFirst = [](const std::string& name) { return filetypes::IsArchiveFile(name) ? 1 : 0; };

  // A Java archive's answers are found by its digest: it is taken while the
  // archive is written, not by reading it again.
  auto extractor = archive::Extractor::NewExtractor(
      {archive::WithDiagnostics(diagnostics()), archive::WithContext(ctx), archive::WithEntryFilter(wanted),
       archive::WithBudget(&extractionBudget()), archive::WithWriteOrder(signaturesFirst),
       archive::WithFileReady(analyzeWritten), archive::WithDigests(filetypes::IsJavaArtifact),
       archive::WithParallelWrites(&executor(), std::min(UsableCPUs(), kMaxWriteLanes))});
  extraction = extractor.ExtractZipReader(zip, target);
  closeArchive.now();
  if (extraction.error) return Fail(zipExtractionError(path, extraction.error));

  if (!archives.empty()) {
    NestedArchives nested = pool->Collect(archives, answers);
    // Nested analyses cut short by the end of this one are not failures of
    // their own: the whole analysis ends with that.
    if (Error e = ctx.err()) return Fail(e);
    if (nested.storageFailure) return Fail(nested.storageFailure);
    if (nested.firstError) {
      diagnostics()->warn("Error while processing archives: " + nested.firstError.message() + "\n");
      if (kept) kept->spoil();
    }
    for (auto& n : nested.results) {
      placeNested(n, InArchive(memberOf[n.Path]));
      result.NestedResults.push_back(std::move(n));
    }
  }
  if (!knownEnvironments().empty())
    TRY_STATUS(analyzeZipEnvironments(*this, ctx, path, knownEnvironments(), result));
  if (kept) kept->keep(ctx, result);
  return result;
}

}  // namespace tessary::analyzer
