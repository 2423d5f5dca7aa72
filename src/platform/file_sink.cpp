/*
 * Streams data into one file at a time: open first closes the previous file, write needs an open
 * descriptor, and errors raised here carry the path.
 */
#include "platform/file_sink.h"

#include <fcntl.h>

namespace tessary {

Status FileSink::open(const std::string& path) {
  close();
  path_ = path;
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Fail(fd.error());
  fd_ = std::move(*fd);
  return {};
}

Status FileSink::write(std::string_view data) {
  if (!fd_) return Fail("write " + path_ + ": file already closed");
  return WriteAll(fd_.get(), data, path_);
}

Status FileSink::close() { return fd_.close(path_); }

}  // namespace tessary
