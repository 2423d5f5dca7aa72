// Directory analysis: Python environments are handed on; any other directory
// is walked a few levels deep and its archives are analysed by one pool per
// level, the results collected into one flat, ordered list.

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/archive_support.h"
#include "analyzer/python_env.h"
#include "analyzer/worker_pool.h"
#include "platform/directory_listing.h"
#include "platform/errno.h"
#include "platform/paths.h"
#include "filetypes/filetypes.h"
#include "platform/strings.h"
#include "platform/terminal.h"

namespace tessary::analyzer {
namespace {

constexpr int kMaxDirectoryDepth = 3;
constexpr int kDirectoryWorkers = 10;

// Only regular files (a link to one included) are analysed: opening a named
// pipe or a device named like an archive could wait forever or read endlessly.
// A file that cannot be examined at all (permission denied, a broken link)
// fails with the reason, so that it is not mistaken for a special file.
Expected<bool> isRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("stat", path, errno));
  return S_ISREG(st.st_mode);
}

// A virtual environment, or a site-packages directory holding installed
// distributions, is analysed as an environment rather than walked.
std::optional<PythonEnvironmentKind> pythonEnvironmentKind(const Analyzer& analyzer, const std::string& dir) {
  if (python::IsPythonVirtualEnv(dir)) {
    analyzer.diagnostics()->verbose("Detected Python virtual environment: " + terminal::Sanitize(dir) + "\n");
    return PythonEnvironmentKind::VirtualEnv;
  }
  if (python::IsPythonSitePackagesDir(dir)) {
    analyzer.diagnostics()->verbose("Detected Python site-packages directory: " + terminal::Sanitize(dir) + "\n");
    if (python::hasPackageMetadataDir(dir)) return PythonEnvironmentKind::SitePackages;
  }
  return std::nullopt;
}

Status processDirNestedArchivesRecursive(Analyzer& analyzer, const Ctx& ctx, const std::string& dir, Result& result,
                                         int depth, int maxDepth, int numWorkers) {
  if (depth > maxDepth) return {};
  auto entries = ListDirectory(dir);
  if (!entries) {
    analyzer.diagnostics()->warn("Failed to read directory: " + entries.error().message() + "\n");
    return Fail(entries.error());
  }

  std::vector<std::string> subdirs, archives;
  for (const auto& e : *entries) {
    std::string full = JoinPath(dir, e.name);
    if (e.type == EntryType::Directory) {
      subdirs.push_back(std::move(full));
      continue;
    }
    if (!filetypes::IsArchiveFile(e.name)) continue;
    auto regular = isRegularFile(full);
    if (!regular) {
      analyzer.diagnostics()->warn("Skipping file that cannot be examined: " + terminal::Sanitize(regular.error().message()) + "\n");
      continue;
    }
    if (!*regular) {
      analyzer.diagnostics()->warn("Skipping non-regular file: " + terminal::Sanitize(full) + "\n");
      continue;
    }
    analyzer.diagnostics()->verbose("Found nested archive in directory: " + terminal::Sanitize(full) + "\n");
    archives.push_back(std::move(full));
  }

  // This level's pool stays open until the levels below are done.
  std::optional<Ctx> poolCtx;
  std::unique_ptr<ArchiveWorkerPool> pool;
  struct PoolCloser {
    std::unique_ptr<ArchiveWorkerPool>& pool;
    std::optional<Ctx>& ctx;
    ~PoolCloser() {
      if (pool) pool->Close();
      if (ctx) ctx->cancel();
    }
  } closer{pool, poolCtx};

  if (!archives.empty()) {
    poolCtx = ctx.withCancel();
    pool = ArchiveWorkerPool::NewArchiveWorkerPool(*poolCtx, analyzer, numWorkers);
    NestedArchives nested = pool->ProcessArchives(archives);
    // Archives cut short by the end of the walk's context are no failures of
    // their own: the walk ends with that.
    if (Error e = ctx.err()) return Fail(e);
    if (nested.storageFailure) return Fail(nested.storageFailure);
    if (nested.firstError)
      analyzer.diagnostics()->warn("Error while processing archives: " + nested.firstError.message() + "\n");
    for (auto& n : nested.results) result.NestedResults.push_back(std::move(n));
  }

  for (const auto& sub : subdirs) {
    if (Error e = ctx.err()) return Fail(e);
    // An environment below the analysed directory is one nested result; one
    // that cannot be analysed as such is walked like any other directory.
    if (pythonEnvironmentKind(analyzer, sub)) {
      auto env = analyzer.Analyze(ctx, sub);
      if (Error e = ctx.err()) return Fail(e);
      if (env) {
        result.NestedResults.push_back(createNestedResult(sub, std::move(*env)));
        continue;
      }
      analyzer.diagnostics()->warn("Failed to analyze Python environment: " + env.error().message() + "\n");
    }
    analyzer.diagnostics()->verbose("Recursing into directory: " + terminal::Sanitize(sub) + "\n");
    auto walked = processDirNestedArchivesRecursive(analyzer, ctx, sub, result, depth + 1, maxDepth, numWorkers);
    if (Error e = ctx.err()) return Fail(e);
    if (!walked && temporaryStorageFailureIn(walked.error())) return Fail(walked.error());
    if (!walked) analyzer.diagnostics()->warn("Failed to process directory: " + walked.error().message() + "\n");
  }
  return {};
}

}  // namespace

Expected<Result> Analyzer::analyzeDirectory(const Ctx& ctx, const std::string& path) {
  if (auto kind = pythonEnvironmentKind(*this, path)) return analyzePythonEnvironment(*this, ctx, path, *kind);
  diagnostics()->verbose("Looking for ecosystems artifacts in directory: " + terminal::Sanitize(path) + "\n");

  Result result;
  result.Details = "No verified artifacts found in directory";
  // A level that cannot be read is left out with a warning; a walk whose
  // context ended, or whose archives could not be copied out for want of
  // temporary storage, is no result at all.
  auto walked = processDirNestedArchivesRecursive(*this, ctx, path, result, 0, kMaxDirectoryDepth, kDirectoryWorkers);
  if (Error e = ctx.err()) return Fail(e);
  if (!walked && temporaryStorageFailureIn(walked.error())) return Fail(walked.error());
  if (result.NestedResults.empty()) result.Details = vocab::kNoArtifactsInDirectory;
  // Every item was found at its path below this directory, which is where
  // the user finds it too.
  for (auto& n : result.NestedResults) {
    auto rel = RelativePath(path, n.Path);
    placeNested(n, InDirectory(rel ? *rel : strings::BaseName(n.Path)));
  }
  return result;
}

}  // namespace tessary::analyzer
