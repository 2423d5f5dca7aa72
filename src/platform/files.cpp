/*
 * Reads and writes whole files through owned descriptors, so that an early error return also
 * releases the file.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno.h"
#include "platform/fd.h"

namespace tessary {

Expected<std::string> ReadFileLimited(const std::string& path, std::size_t maxBytes, FileKinds kinds) {
  auto opened = kinds == FileKinds::RegularOnly ? OpenRegularFile(path) : OpenFile(path, O_RDONLY);
  if (!opened) return Fail(opened.error());
  UniqueFd fd = std::move(*opened);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path, errno));
    if (n == 0) return data;
    // Checked before appending, so data never exceeds maxBytes: with a limit of 10 and 8 bytes
    // held, reading 2 more passes and 3 fails.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes)
      return Fail(Error::New("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes"));
    data.append(buf, static_cast<std::size_t>(n));
  }
}

Status WriteOwnerOnlyFile(const std::string& path, std::string_view data) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return Fail(fd.error());
  TRY_STATUS(WriteAll(fd->get(), data, path));
  // Closed explicitly because a destructor could not hand a failure at close to the caller.
  return fd->close(path);
}

}  // namespace tessary
