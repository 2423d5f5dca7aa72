#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string_view>

#include "platform/errno.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/standard_streams.h"
#include "platform/tempfs.h"

namespace tessary {
namespace {

// As the kernel's limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

std::string directoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

Expected<std::string> readLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return Fail(SystemError("readlink", path, errno));
  target.resize(static_cast<size_t>(n));
  if (target.empty()) return Fail(SystemError("readlink", path, ENOENT));
  // Not cleaned lexically: "dir/link/../x" must go through what link names.
  if (target.front() != '/' && path.find('/') != std::string::npos) target = directoryOf(path) + "/" + target;
  return target;
}

Error closedStream(int fd) {
  return Error::New(std::string(fd == 1 ? "standard output" : "standard error") +
                    " was closed when the program started");
}

Status writeStaged(const OutputPlan& plan, const OutputFileOptions& options,
                   const std::function<Status(Writer&)>& render) {
  // Beside the file, so that the rename stays on one file system and a
  // reader of it sees the old content or the whole new one, never a part.
  std::string pattern = ".";
  pattern += std::filesystem::path(plan.file).filename().string();
  pattern += ".tmp-*";
  auto staged = TempFile::Create(pattern, directoryOf(plan.file));
  if (!staged) return Fail(staged.error());
  FdWriter writer(staged->fd(), staged->path());
  TRY_STATUS(render(writer));
  if (::fchmod(staged->fd(), options.mode) != 0) return Fail(SystemError("chmod", staged->path(), errno));
  if (::fsync(staged->fd()) != 0) return Fail(SystemError("fsync", staged->path(), errno));
  TRY_STATUS(staged->close());
  if (::rename(staged->path().c_str(), plan.file.c_str()) != 0) return Fail(SystemError("rename", plan.file, errno));
  staged->release();
  return {};
}

Status writeInto(const OutputPlan& plan, const std::function<Status(Writer&)>& render) {
  // Neither created nor truncated: a device or a pipe has nothing to cut, and
  // should it have become a regular file since it was looked at, creating one
  // here would bypass the staging above. O_NOCTTY: a terminal named here
  // must not become the process's controlling terminal.
  TRY_ASSIGN(UniqueFd fd, OpenFile(plan.file, O_WRONLY | O_NOCTTY));
  FdWriter writer(fd.get(), plan.file);
  TRY_STATUS(render(writer));
  return fd.close(plan.file);
}

}  // namespace

int StandardStreamNamed(const std::string& path) {
  std::string clean = CleanPath(path);
  for (int fd : {1, 2}) {
    std::string n = std::to_string(fd);
    if (clean == (fd == 1 ? "/dev/stdout" : "/dev/stderr") || clean == "/dev/fd/" + n || clean == "/proc/self/fd/" + n)
      return fd;
  }
  return -1;
}

Expected<OutputPlan> PlanOutput(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    // Written into the descriptor, never reopened through /proc: a file
    // opened for appending must not be replaced or overwritten from its start.
    if (int fd = StandardStreamNamed(current); fd > 0) return OutputPlan{OutputRoute::Stream, current, fd};
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // A new file; below something that is no directory, the check and the
      // write then say so.
      if (errno == ENOENT || errno == ENOTDIR) return OutputPlan{OutputRoute::Replace, current};
      return Fail(SystemError("stat", current, errno));
    }
    if (S_ISREG(st.st_mode)) return OutputPlan{OutputRoute::Replace, current};
    if (S_ISDIR(st.st_mode)) return Fail(SystemError("open", path, EISDIR));
    if (!S_ISLNK(st.st_mode)) return OutputPlan{OutputRoute::Straight, current};
    if (links == kMaxLinks) return Fail(SystemError("open", path, ELOOP));
    TRY_ASSIGN(current, readLink(current));
  }
}

Status CheckOutputPath(const std::string& path) {
  TRY_ASSIGN(OutputPlan plan, PlanOutput(path));
  switch (plan.route) {
    case OutputRoute::Replace: {
      std::string dir = directoryOf(plan.file);
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) return Fail(SystemError("stat", dir, errno));
      if (!S_ISDIR(st.st_mode)) return Fail(dir + " is not a directory");
      if (::access(dir.c_str(), W_OK) != 0) return Fail(SystemError("access", dir, errno));
      return {};
    }
    case OutputRoute::Straight:
      if (::access(plan.file.c_str(), W_OK) != 0) return Fail(SystemError("access", plan.file, errno));
      return {};
    case OutputRoute::Stream:
      if (StandardStreamClosedAtStart(plan.fd)) return Fail(closedStream(plan.fd));
      return {};
  }
  return {};
}

Status WriteOutputFile(const std::string& path, const OutputFileOptions& options,
                       const std::function<Status(Writer&)>& render) {
  TRY_ASSIGN(OutputPlan plan, PlanOutput(path));
  switch (plan.route) {
    case OutputRoute::Replace:
      return writeStaged(plan, options, render);
    case OutputRoute::Straight:
      return writeInto(plan, render);
    case OutputRoute::Stream: {
      if (StandardStreamClosedAtStart(plan.fd)) return Fail(closedStream(plan.fd));
      FdWriter writer(plan.fd, plan.file);
      TRY_STATUS(render(writer));
      return {};
    }
  }
  return {};
}

}  // namespace tessary
