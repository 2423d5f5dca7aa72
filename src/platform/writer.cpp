#include "platform/writer.h"

#include <unistd.h>


#include "platform/fd.h"

namespace tessary {

Status FdWriter::write(std::string_view data) {
  // A closed pipe fails this write with EPIPE: the program ignores SIGPIPE
  // from start-up on.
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
