// ZIP extraction: a selection pass that refuses what must not be written, then
// a write pass that copies each selected entry into a fresh regular file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "archive/extractor.h"
#include "platform/errno.h"
#include "platform/executor.h"
#include "platform/fd.h"
#include "platform/message_digest.h"
#include "platform/paths.h"
#include "archive/zip_archive.h"
#include "platform/strings.h"
#include "platform/terminal.h"

namespace tessary::archive {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies the entry into `fd`, never more than its declared size. The entry is
// read to its end so that the reader checks its CRC and length; data beyond
// the declared size is an error, not something to write.
Status copyDeclared(ZipEntryReader& entry, int fd, uint64_t declared, const std::string& dest, const Ctx& ctx,
                    std::unique_ptr<char[]>& buffer, digests::Hasher* hasher) {
  if (!buffer) buffer.reset(new char[kCopyBuffer]);
  uint64_t remaining = declared;
  for (unsigned chunk = 1;; ++chunk) {
    // The caller checks between entries; inside one entry every 4 MiB will do.
    if (chunk % 16 == 0) {
      if (Error e = ctx.err()) return Fail(e);
    }
    size_t want = remaining == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, remaining));
    auto got = entry.read(buffer.get(), want);
    if (!got) return Fail(got.error());
    if (*got == 0) {
      if (remaining > 0) return Fail(Error::New("unexpected EOF"));
      return {};
    }
    if (remaining == 0) return Fail(Error::New("entry holds more data than its declared size"));
    TRY_STATUS(WriteAll(fd, std::string_view(buffer.get(), *got), dest));
    if (hasher) hasher->update(buffer.get(), *got);
    remaining -= *got;
  }
}

// The mode an extracted file gets: the entry's permission bits without
// set-id or sticky bits, always readable and writable by its owner so that
// it can be analysed and removed.
mode_t fileMode(uint32_t permissions) {
  mode_t perm = static_cast<mode_t>(permissions & 0777);
  if (perm == 0) perm = 0644;
  return perm | 0600;
}

}  // namespace

Expected<ExtractedFile> Extractor::writeEntry(ZipArchive& archive, const SelectedEntry& sel,
                                             std::unique_ptr<char[]>& buffer, std::string& lastParent) const {
  if (Error e = ctx_.err()) return Fail(e);
  std::string parent = parentOf(sel.dest);
  if (parent != lastParent) {
    if (auto made = MakeDirectories(parent, 0750); !made)
      return Fail(Error::Wrap(made.error(), "failed to create directory"));
    lastParent = parent;
  }

  // The declared size is all the copy may write, so charging it first
  // refuses an archive that would pass the budget before a byte lands.
  if (budget_) TRY_STATUS(budget_->charge(static_cast<uint64_t>(sel.size)));
  auto reader = archive.openEntry(sel.index);
  if (!reader) return Fail(Error::Wrap(reader.error(), "failed to open file in zip"));
  auto fd = OpenFile(sel.dest, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, fileMode(sel.permissions));
  if (!fd) {
    (*reader)->close();
    return Fail(Error::Wrap(fd.error(), "failed to create output file"));
  }

  std::optional<digests::Hasher> hasher;
  if (digests_ && digests_(sel.name)) hasher.emplace();
  auto copied = copyDeclared(**reader, fd->get(), static_cast<uint64_t>(sel.size), sel.dest, ctx_, buffer,
                             hasher ? &*hasher : nullptr);
  if (auto closed = fd->close(sel.dest); !closed)
    warn("Warning: Failed to close output file: " + closed.error().message() + "\n");
  if (auto st = (*reader)->close(); !st) warn("Warning: Failed to close zip file entry: " + st.error().message() + "\n");
  std::optional<Expected<std::string>> digest;
  if (copied && hasher) digest = hasher->finishHex();
  if (!copied || (digest && !*digest)) {
    // A partial file is of no use to anyone; do not leave it behind.
    ::unlink(sel.dest.c_str());
    return Fail(Error::Wrap(copied ? digest->error() : copied.error(), "failed to write file contents"));
  }

  ExtractedFile file;
  file.Path = sel.name;
  file.FullPath = sel.dest;
  file.Size = sel.size;
  if (digest) file.Sha256 = std::move(**digest);
  file.Cleanup = [path = sel.dest, diagnostics = diagnostics_]() {
    if (::unlink(path.c_str()) == 0) return;
    int err = errno;
    if (err != ENOENT)
      diagnostics->warn("Failed to remove extracted file: " + SystemError("remove", path, err).message() + "\n");
  };
  return file;
}

Extraction Extractor::ExtractZipFile(const std::string& zipPath, const std::string& target) const {
  // Entries are described one at a time as the selection reads them: an
  // archive of a million entries is not held as a million descriptions.
  auto archive = ZipArchive::Open(zipPath, EntryList::Streamed);
  if (!archive) return {{}, Error::Wrap(archive.error(), "failed to open zip file")};
  Extraction out = ExtractZipReader(**archive, target);
  if (auto st = (*archive)->close(); !st) warn("Warning: Failed to close zip file: " + st.error().message() + "\n");
  return out;
}

Extraction Extractor::ExtractZipReader(ZipArchive& archive, const std::string& target) const {
  Extraction out;
  const std::string cleanTarget = CleanPath(target);

  using Selected = SelectedEntry;
  std::vector<Selected> selected;
  Status listed = archive.forEachEntry([&](size_t i, const ZipEntryInfo& entry) -> Status {
    if (entry.isDirectory) return {};
    if (strings::HasPrefix(strings::BaseName(entry.name), "._")) return {};
    // No file can carry a NUL in its name; such an entry cannot be written.
    if (entry.name.find('\0') != std::string::npos) {
      warn("Warning: Skipping entry with an invalid name: " + terminal::Sanitize(entry.name) + "\n");
      return {};
    }
    std::string dest = JoinPath(target, entry.name);
    if (!WithinDirectory(dest, target)) {
      warn("Warning: Skipping potential path traversal: " + terminal::Sanitize(entry.name) + "\n");
      return {};
    }
    // Names such as "." or "a/.." name the target itself, not a file.
    if (dest == cleanTarget) return {};
    int64_t size = entry.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(entry.size);
    if (maxFileSize_ > 0 && size > maxFileSize_) {
      warn("Warning: Skipping file exceeding size limit: " + terminal::Sanitize(entry.name) + " (" +
           std::to_string(size) + " bytes)\n");
      return {};
    }
    if (wanted_ && !wanted_(entry.name)) return {};
    int rank = rank_ ? rank_(entry.name) : 0;
    selected.push_back({i, entry.name, std::move(dest), size, entry.permissions, rank});
    return {};
  });
  if (!listed) {
    out.error = listed.error();
    return out;
  }

  // The target is made only for something to write.
  if (!selected.empty()) {
    if (auto made = MakeDirectories(target, 0750); !made) {
      out.error = Error::Wrap(made.error(), "failed to create target directory");
      return out;
    }
  }
  if (rank_)
    std::stable_sort(selected.begin(), selected.end(),
                     [](const Selected& a, const Selected& b) { return a.rank < b.rank; });
  // A file is final once the last entry writing to its path has been
  // written; until then whoever waits for files must not read it.
  std::unordered_map<std::string_view, size_t> lastWriter;
  std::unordered_map<std::string_view, std::vector<size_t>> overwritten;  // dest -> indices into out.files
  if (ready_)
    for (size_t p = 0; p < selected.size(); ++p) lastWriter[selected[p].dest] = p;

  // Entries read with pread from the archive's one descriptor can be
  // inflated on several threads at once; files still go to `ready_` one by
  // one, in the order they would have been written, from this thread.
  bool parallel = executor_ && lanes_ > 1 && selected.size() > 1;
  if (parallel) {
    std::unordered_map<std::string_view, size_t> writers;
    for (const Selected& sel : selected) {
      if (++writers[sel.dest] > 1 || !archive.readsConcurrently(sel.index)) {
        parallel = false;  // a name stored twice must be written in order
        break;
      }
    }
  }

  auto handOver = [&](ExtractedFile file, size_t p) {
    out.files.push_back(std::move(file));
    if (!ready_) return;
    std::string_view dest = selected[p].dest;
    if (lastWriter[dest] != p) {
      overwritten[dest].push_back(out.files.size() - 1);
      return;
    }
    if (auto earlier = overwritten.find(dest); earlier != overwritten.end()) {
      for (size_t f : earlier->second) ready_(out.files[f]);
      overwritten.erase(earlier);
    }
    ready_(out.files.back());
  };

  if (!parallel) {
    std::unique_ptr<char[]> buffer;
    std::string lastParent;
    for (size_t p = 0; p < selected.size(); ++p) {
      auto file = writeEntry(archive, selected[p], buffer, lastParent);
      if (!file) {
        out.error = file.error();
        return out;
      }
      handOver(std::move(*file), p);
    }
    return out;
  }

  // The writes shared by this thread and the helper lanes. A helper that
  // starts after the last entry was taken finds nothing to do and touches
  // nothing else; the state it reads lives as long as it.
  struct Writes {
    std::mutex mu;
    std::condition_variable changed;
    size_t next = 0;
    size_t running = 0;
    bool stop = false;
    std::vector<std::optional<Expected<ExtractedFile>>> done;
  };
  auto writes = std::make_shared<Writes>();
  writes->done.resize(selected.size());
  auto takeAndWrite = [this, &archive, &selected](Writes& w, std::unique_lock<std::mutex>& lock,
                                                   std::unique_ptr<char[]>& buffer, std::string& lastParent) {
    size_t p = w.next++;
    ++w.running;
    lock.unlock();
    auto file = writeEntry(archive, selected[p], buffer, lastParent);
    lock.lock();
    if (!file) w.stop = true;
    w.done[p] = std::move(file);
    --w.running;
    w.changed.notify_all();
  };
  auto group = executor_->newGroup(lanes_ - 1);
  for (int i = 1; i < lanes_; ++i)
    executor_->post(group, [writes, takeAndWrite]() {
      std::unique_ptr<char[]> buffer;
      std::string lastParent;
      std::unique_lock lock(writes->mu);
      while (!writes->stop && writes->next < writes->done.size()) takeAndWrite(*writes, lock, buffer, lastParent);
    });

  std::unique_ptr<char[]> buffer;
  std::string lastParent;
  size_t handed = 0;
  std::unique_lock lock(writes->mu);
  while (handed < selected.size()) {
    if (auto& slot = writes->done[handed]; slot && *slot) {
      ExtractedFile file = std::move(**slot);
      slot.reset();
      lock.unlock();
      handOver(std::move(file), handed++);
      lock.lock();
    } else if (slot) {
      break;  // the first failure in the archive's order
    } else if (!writes->stop && writes->next < selected.size()) {
      takeAndWrite(*writes, lock, buffer, lastParent);
    } else {
      writes->changed.wait(lock);
    }
  }
  // Nothing more is started; what runs is waited for, and every file written
  // is recorded so that the caller removes it.
  writes->stop = true;
  writes->changed.wait(lock, [&] { return writes->running == 0; });
  for (size_t p = handed; p < selected.size(); ++p) {
    auto& slot = writes->done[p];
    if (!slot) continue;
    if (*slot) out.files.push_back(std::move(**slot));
    else if (!out.error) out.error = slot->error();
  }
  return out;
}

}  // namespace tessary::archive
