// TAR analysis (plain or gzip): one sequential pass copies every entry that is
// an archive to its own temporary file; then the pool analyses them all. The
// same pass writes the files a Python environment's analysis reads, since only
// the whole list of names tells which environments there are.

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/archive_cache.h"
#include "archive/streams.h"
#include "analyzer/archive_environments.h"
#include "analyzer/archive_support.h"
#include "analyzer/verdict_cache.h"
#include "analyzer/worker_pool.h"
#include "platform/executor.h"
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

// The open input: the file, and the gzip layer over it when the name or the
// content says so.
struct TarInput {
  std::unique_ptr<FdSource> file;
  std::unique_ptr<GzipSource> gzip;
  std::unique_ptr<TarReader> tar;
};

bool namedGzip(const std::string& path) {
  std::string lower = strings::ToLower(path);
  return strings::HasSuffix(lower, ".gz") || strings::HasSuffix(lower, ".tgz");
}

// Downloads are saved without an extension, so the name alone cannot tell a
// remote .tgz from a plain TAR; a plain TAR starts with an entry name, never
// with the gzip magic bytes.
bool startsWithGzipMagic(int fd) {
  unsigned char magic[2] = {};
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

Expected<TarInput> createTarReader(const std::string& path, int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return Fail(Error::Wrap(SystemError("seek", path, errno), "failed to reset file pointer"));
  TarInput in;
  in.file = std::make_unique<FdSource>(fd);
  ByteSource* stream = in.file.get();
  if (namedGzip(path) || startsWithGzipMagic(fd)) {
    auto gz = GzipSource::Open(*in.file);
    if (!gz) {
      if (gz.error().contains("invalid header") || gz.error().contains("unexpected EOF"))
        return Fail(Error::New("corrupt TAR file: " + path + " - Invalid gzip header"));
      return Fail(Error::Wrap(gz.error(), "failed to create gzip reader"));
    }
    in.gzip = std::move(*gz);
    stream = in.gzip.get();
  }
  in.tar = std::make_unique<TarReader>(*stream);
  return in;
}

// The text from the last "." of the entry's last path element on, or nothing.
std::string entryExtension(const std::string& name) {
  std::string base = strings::BaseName(name);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string{} : base.substr(dot);
}

// A member copied out under its own name, alone in a directory of its own:
// what is asked of it (signature files, coordinates from the file name, the
// vendor's lookups) is asked of the name the user knows, never a random one.
struct ExtractedMember {
  TempDir dir;  // removed with the copy on every way out
  std::string file;
  const std::string& path() const { return file; }
};

// A temporary directory that cannot take the copy fails the whole analysis
// (marked as such); any other failure concerns this entry alone.
Expected<ExtractedMember> extractSingleArchive(Analyzer& analyzer, const Ctx& ctx, const std::string& tarPath,
                                               TarReader& tar, const TarEntry& entry) {
  analyzer.diagnostics()->verbose("Found nested archive in tar: " + terminal::Sanitize(entry.name) + "\n");
  auto dir = TempDir::Create("tessary-extract-*");
  if (!dir) {
    if (isDiskFull(dir.error())) return Fail(diskFullFailure(tarPath));
    return Fail(temporaryStorageFailure(Error::Wrap(dir.error(), "failed to create temp directory")));
  }
  dir->onRemovalFailure([&analyzer](const Error& e) {
    analyzer.diagnostics()->warn("Failed to remove temporary file: " + e.message() + "\n");
  });
  ExtractedMember member{std::move(*dir), {}};
  member.file = member.dir.path() + "/" + FileNameOf(cleanEntryName(entry.name), "member" + entryExtension(entry.name));
  auto fd = OpenFile(member.file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) {
    if (isDiskFull(fd.error())) return Fail(diskFullFailure(tarPath));
    return Fail(temporaryStorageFailure(Error::Wrap(fd.error(), "failed to create temp file")));
  }
  auto copied = tar.copyTo(fd->get(), member.file, 0, ctx);
  if (!copied) {
    if (isDiskFull(copied.error())) return Fail(diskFullFailure(tarPath));
    return Fail(Error::Wrap(copied.error(), "failed to copy archive data"));  // the copy goes with its directory
  }
  if (auto st = fd->close(member.file); !st) {
    if (isDiskFull(st.error())) return Fail(diskFullFailure(tarPath));
    return Fail(Error::Wrap(st.error(), "failed to close temp file"));
  }
  return member;
}

// The run's budgets, checked on the entry's declared size before any of it is
// copied: one entry above the cap, or past the run's total, ends the analysis.
Status chargeEntry(Analyzer& analyzer, const TarEntry& entry) {
  uint64_t size = entry.size < 0 ? 0 : static_cast<uint64_t>(entry.size);
  uint64_t cap = analyzer.budgets().tarEntryBytes;
  if (cap > 0 && size > cap)
    return Fail(temporaryStorageFailure(BudgetError("TAR entry limit",
                                                    terminal::Sanitize(entry.name) + " holds " + std::to_string(size) + " bytes",
                                                    cap, "--max-tar-entry-bytes or TESSARY_MAX_TAR_ENTRY_BYTES")));
  if (auto charged = analyzer.extractionBudget().charge(size); !charged)
    return Fail(temporaryStorageFailure(charged.error()));
  return {};
}

// What the pass writes for environments: files that may belong to one, at
// their cleaned names below a directory of this analysis' own, made when the
// first such file comes.
struct EnvironmentFiles {
  ArchiveEnvironmentScan scan;
  std::optional<TempDir> dir;
  std::string top;
};

// Only directories made here lie below `top`, and the file is created anew,
// so nothing is written through a link. A failure of the temporary storage
// ends the analysis; any other concerns this entry alone.
Status writeEnvironmentFile(Analyzer& analyzer, const Ctx& ctx, const std::string& tarPath, TarReader& tar,
                            EnvironmentFiles& env, const std::string& clean) {
  if (!env.dir) {
    auto made = TempDir::Create("tessary-tar-env-");
    if (!made) return Fail(temporaryStorageFailure(Error::Wrap(made.error(), "failed to create temp directory")));
    made->onRemovalFailure(
        [&analyzer](const Error& e) { analyzer.diagnostics()->warn("Failed to remove temp directory: " + e.message() + "\n"); });
    env.top = environmentTop(made->path());
    env.dir = std::move(*made);
  }
  std::string dest = JoinPath(env.top, clean);
  auto storage = [&](const Error& e) -> Error {
    return isDiskFull(e) ? diskFullFailure(tarPath) : e;
  };
  if (auto dirs = MakeDirectories(dest.substr(0, dest.rfind('/')), 0700); !dirs) return Fail(storage(dirs.error()));
  auto fd = OpenFile(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return Fail(storage(fd.error()));
  auto copied = tar.copyTo(fd->get(), dest, 0, ctx);
  if (!copied) return Fail(storage(copied.error()));
  if (auto st = fd->close(dest); !st) return Fail(storage(st.error()));
  return {};
}

// One pass over the stream. Only regular files are copied out: a link or a
// special file named like an archive has no content of its own.
Status extractNestedArchives(Analyzer& analyzer, const Ctx& ctx, const std::string& tarPath, TarReader& tar,
                             std::vector<ExtractedMember>& extracted, std::vector<std::string>& names, EnvironmentFiles& env) {
  int processed = 0;
  TarEntry entry;
  for (;;) {
    if (Error e = ctx.err()) return Fail(e);
    auto more = tar.next(entry);
    if (!more) {
      extracted.clear();
      return Fail(Error::Wrap(more.error(), "error reading tar"));
    }
    if (!*more) return {};
    if (entry.kind == TarEntry::Kind::Directory) continue;
    if (strings::HasPrefix(strings::BaseName(entry.name), "._")) continue;
    ++processed;
    if (processed % 10 == 0) analyzer.progressUpdate("Extracting nested archives (" + std::to_string(processed) + " processed)");
    if (entry.kind == TarEntry::Kind::Regular) env.scan.add(entry.name);
    if (entry.kind == TarEntry::Kind::Regular && !filetypes::IsArchiveFile(entry.name)) {
      std::string clean = cleanEntryName(entry.name);
      if (!clean.empty() && isReadByEnvironmentAnalysis(clean)) {
        if (auto charged = chargeEntry(analyzer, entry); !charged) {
          extracted.clear();
          return Fail(charged.error());
        }
        auto written = writeEnvironmentFile(analyzer, ctx, tarPath, tar, env, clean);
        if (Error e = ctx.err()) return Fail(e);
        if (!written) {
          if (Error storage = temporaryStorageFailureIn(written.error())) {
            extracted.clear();
            return Fail(storage);
          }
          analyzer.diagnostics()->warn("Failed to extract " + terminal::Sanitize(entry.name) + ": " +
                                       written.error().message() + "\n");
        }
        continue;
      }
    }
    if (!filetypes::IsArchiveFile(entry.name) || entry.kind != TarEntry::Kind::Regular) continue;
    if (auto charged = chargeEntry(analyzer, entry); !charged) {
      extracted.clear();
      return Fail(charged.error());
    }
    auto file = extractSingleArchive(analyzer, ctx, tarPath, tar, entry);
    if (!file) {
      if (Error storage = temporaryStorageFailureIn(file.error())) {
        extracted.clear();
        return Fail(storage);
      }
      analyzer.diagnostics()->warn("Failed to extract nested archive " + terminal::Sanitize(entry.name) + ": " +
                                 file.error().message() + "\n");
      continue;
    }
    extracted.push_back(std::move(*file));
    names.push_back(cleanEntryName(entry.name));
  }
}

NestedArchives processExtractedArchives(Analyzer& analyzer, const Ctx& ctx, const std::vector<std::string>& paths) {
  analyzer.verbosePrintf("Processing {} nested archives in parallel\n", paths.size());
  return analyzeArchivesWithPool(analyzer, ctx, paths, analyzer.maxWorkers());
}

// The archive's digest, taken beside the stream: an archive whose analysis
// the cache keeps ends the stream as soon as that is known.
class LookUpBesideTheStream {
public:
  // `outer`: the journals of the analyses this one runs inside, to which the
  // lookup's own answers belong.
  LookUpBesideTheStream(Analyzer& analyzer, KeptArchive& kept, const Ctx& stream,
                        std::shared_ptr<const JournalChain> outer)
      : executor_(analyzer.executor()), group_(executor_.newGroup(1)) {
    executor_.post(group_, [this, &kept, stream, outer = std::move(outer)] {
      JournalsInPlace inPlace(outer);
      const bool hit = kept.lookUp();
      {
        std::lock_guard lock(mu_);
        hit_ = hit;
        done_ = true;
      }
      if (hit) stream.cancel();
    });
  }
  ~LookUpBesideTheStream() { executor_.drain(group_); }
  LookUpBesideTheStream(const LookUpBesideTheStream&) = delete;
  LookUpBesideTheStream& operator=(const LookUpBesideTheStream&) = delete;

  // Waits for the lookup: whether the kept analysis answers.
  bool answered() {
    executor_.helpUntil(group_, [this] {
      std::lock_guard lock(mu_);
      return done_;
    });
    std::lock_guard lock(mu_);
    return hit_;
  }

private:
  Executor& executor_;
  std::shared_ptr<Executor::Group> group_;
  std::mutex mu_;
  bool done_ = false;
  bool hit_ = false;
};

// Takes the descriptor over: it is closed as soon as the stream is read.
Status processTarPassParallel(Analyzer& analyzer, const Ctx& ctx, const std::string& path, UniqueFd fd, Result& result) {
  auto input = createTarReader(path, fd.get());
  if (!input) return Fail(input.error());

  // A tar says what it holds only once it is read: its digest is looked up
  // beside the stream, and what its own analyses find is kept.
  std::optional<KeptArchive> kept;
  std::optional<LookUpBesideTheStream> lookUp;
  Ctx stream = ctx.withCancel();
  if (analyzer.verdictCache() && analyzer.executor().start()) {
    kept.emplace(analyzer, path, "");  // its members land in directories of their own
    auto outer = CurrentJournals();
    kept->watch();
    lookUp.emplace(analyzer, *kept, stream, std::move(outer));
  }

  std::vector<ExtractedMember> extracted;  // removed on every way out
  std::vector<std::string> names;   // their entries' cleaned names
  EnvironmentFiles env;             // removed on every way out
  Status streamed = extractNestedArchives(analyzer, stream, path, *input->tar, extracted, names, env);
  if (lookUp && lookUp->answered()) {
    result = kept->takeResult();
    return {};
  }
  TRY_STATUS(streamed);

  // The stream is fully read: let go of the input (descriptor, buffers,
  // decompressor) before the nested analyses, so that deeply nested archives
  // do not hold all of that once per level.
  input->tar.reset();
  if (input->gzip) {
    if (auto st = input->gzip->close(); !st) analyzer.diagnostics()->warn("Failed to close reader: " + st.error().message() + "\n");
    input->gzip.reset();
  }
  input->file.reset();
  if (auto st = fd.close(path); !st) analyzer.diagnostics()->warn("Failed to close tar file: " + st.error().message() + "\n");

  // An environment is one result, as in a directory: archives inside it are
  // not analysed on their own.
  std::vector<ArchiveEnvironment> environments = env.scan.environments();
  std::vector<std::string> paths;
  std::unordered_map<std::string, std::string> memberOf;  // file written -> its member's name
  for (size_t i = 0; i < extracted.size(); ++i) {
    if (isInEnvironment(names[i], environments)) continue;
    paths.push_back(extracted[i].path());
    memberOf[extracted[i].path()] = names[i];
  }
  if (!paths.empty()) {
    NestedArchives nested = processExtractedArchives(analyzer, ctx, paths);
    if (Error e = ctx.err()) return Fail(e);  // cut short, not failed on their own
    if (nested.storageFailure) return Fail(nested.storageFailure);
    if (nested.firstError) {
      analyzer.verbosePrintf("Warning: Error while processing archives: {}\n", nested.firstError.message());
      if (kept) kept->spoil();
    }
    for (auto& n : nested.results) {
      placeNested(n, InArchive(memberOf[n.Path]));
      result.NestedResults.push_back(std::move(n));
    }
  }
  if (!environments.empty()) TRY_STATUS(analyzeArchiveEnvironments(analyzer, ctx, env.top, environments, result));
  analyzer.diagnostics()->verbose("No SBOM file found in tar archive\n");
  extracted.clear();
  if (kept) kept->keep(ctx, result);
  return {};
}

}  // namespace

Expected<Result> Analyzer::analyzeTar(const Ctx& ctx, const std::string& path) {
  auto opened = OpenRegularFile(path);
  if (!opened) return Fail(Error::Wrap(opened.error(), "failed to open tar file"));

  Result result;
  result.Details = "No verified artifacts found in TAR";
  auto processed = processTarPassParallel(*this, ctx, path, std::move(*opened), result);
  if (!processed) return Fail(processed.error());
  return result;
}

}  // namespace tessary::analyzer
