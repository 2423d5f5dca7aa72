#pragma once
// Temporary files and directories in the system temporary directory ($TMPDIR,
// else /tmp), named from a pattern whose last "*" (or, without one, its end)
// is replaced by a random part. Each object removes what it made when it goes
// out of scope; a failed removal is passed to the warning callback, if any.

#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/fd.h"

namespace tessary {

// The system temporary directory: $TMPDIR from the environment snapshot, else /tmp.
std::string TempDirRoot();

// Removes every temporary file and directory made here that is still in
// place (not removed, not released), for a process about to end at once;
// from then on no temporary (and no directory, see CreationPermit) can be
// made. Safe to call from any thread, while other threads use temporaries.
void RemoveLiveTemporaries();

// Held while a file or directory is made, so that none is made once
// RemoveLiveTemporaries has begun: creators check granted() first.
class CreationPermit {
public:
  CreationPermit();
  ~CreationPermit();
  CreationPermit(const CreationPermit&) = delete;
  CreationPermit& operator=(const CreationPermit&) = delete;
  bool granted() const { return granted_; }

private:
  bool granted_ = false;
};

// Removes `path` and, for a directory, everything below it, without following
// links and with a fixed number of descriptors however deep the tree; it goes
// on past failures and returns the first ("unlinkat <path>: <reason>", ...).
Status RemoveTree(const std::string& path);

using RemovalWarning = std::function<void(const Error&)>;

class TempDir {
public:
  // Creates the directory (mode 0700) under `parent` (empty: TempDirRoot()).
  static Expected<TempDir> Create(const std::string& pattern, const std::string& parent = {});

  TempDir() = default;
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  void onRemovalFailure(RemovalWarning w) { warn_ = std::move(w); }
  // Removes the tree now; returns the failure, if any. A removal that fails
  // for want of descriptors is no failure: the tree stays tracked and is
  // removed when the process ends (see RemoveLiveTemporaries).
  Status remove();
  // Gives up ownership: the directory is no longer removed.
  std::string release();

private:
  std::string path_;
  RemovalWarning warn_;
};

class TempFile {
public:
  // Creates an empty file (mode 0600) and keeps it open for writing.
  static Expected<TempFile> Create(const std::string& pattern, const std::string& parent = {});

  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Closes the descriptor (the file stays until removal).
  Status close();
  void onRemovalFailure(RemovalWarning w) { warn_ = std::move(w); }
  Status remove();
  std::string release();

private:
  std::string path_;
  UniqueFd fd_;
  RemovalWarning warn_;
};

}  // namespace tessary
