#include "platform/writer.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace tessary {

Error FdWriter::write(std::string_view data) {
  // A closed pipe must fail this write, not end the process.
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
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
