#include "platform/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary {

Error FdWriter::write(std::string_view data) {
  // A closed pipe fails this write with EPIPE: the program ignores SIGPIPE
  // from start-up on.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string name = name_.empty() ? "fd " + std::to_string(fd_) : name_;
      return Error::New("write " + name + ": " + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FdWriter& Stdout() {
  static FdWriter w(STDOUT_FILENO, "/dev/stdout");
  return w;
}

FdWriter& Stderr() {
  static FdWriter w(STDERR_FILENO, "/dev/stderr");
  return w;
}

}  // namespace tessary
