/*
 * Opens, checks, writes and closes descriptors, with UniqueFd closing an opened file on an early
 * return and failed system calls reported as a SystemError built from errno.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno.h"

namespace tessary {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or the object would keep a dead
  // number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close(const std::string& name) {
  if (fd_ < 0) return {};
  // release() empties the object first, so the destructor cannot close the same number again, even
  // after a failure.
  if (::close(release()) != 0) return Fail(SystemError("close", name, errno));
  return {};
}

Expected<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Fail(SystemError("open", path, errno));
  }
}

Expected<UniqueFd> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  TRY_ASSIGN(UniqueFd fd, OpenFile(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + path + ": not a regular file"));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(SystemError("fcntl", path, errno));
  return fd;
}

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", name, errno));
    }
    // After a short write of 4 bytes out of 10, the next pass offers the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tessary
