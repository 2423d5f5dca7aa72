#include "platform/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary {

FileSink::~FileSink() { close(); }

Error FileSink::open(const std::string& path) {
  close();
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  return {};
}

Error FileSink::write(std::string_view data) {
  if (fd_ < 0) return Error::New("write " + path_ + ": file already closed");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("write " + path_ + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error FileSink::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error::New("close " + path_ + ": " + std::strerror(errno));
  return {};
}

}  // namespace tessary
