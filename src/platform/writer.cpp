#include "platform/writer.h"

#include <unistd.h>

#include <csignal>
#include <mutex>

#include "platform/fd.h"

namespace tessary {

Error FdWriter::write(std::string_view data) {
  // A closed pipe must fail this write, not end the process.
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  return WriteAll(fd_, data, name_.empty() ? "fd " + std::to_string(fd_) : name_);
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
