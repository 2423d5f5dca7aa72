/*
 * Keeps at most one output file open, and remembers its path after closing so that a later write
 * error can still name it.
 */
#include "platform/file_sink.h"

#include <fcntl.h>

namespace tessary {

Error FileSink::open(const std::string& path) {
  close();
  path_ = path;
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fd.error();
  fd_ = std::move(*fd);
  return {};
}

Error FileSink::write(std::string_view data) {
  if (!fd_) return Error::New("write " + path_ + ": file already closed");
  return WriteAll(fd_.get(), data, path_);
}

Error FileSink::close() { return fd_.close(path_); }

}  // namespace tessary
