#include "analyzer/archive_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/paths.h"

namespace tessary::analyzer {

Expected<int> openRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SystemError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::New("open " + path + ": not a regular file"));
  }
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

Error runOnFreshStack(const std::function<void()>& fn) {
  try {
    std::thread worker(fn);
    worker.join();
    return {};
  } catch (const std::system_error& e) {
    return Error::New(std::string("failed to start thread: ") + e.what());
  }
}

}  // namespace tessary::analyzer
