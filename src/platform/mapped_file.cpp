/*
 * Maps a descriptor's file with fstat and mmap and hands the mapping to one movable owner, for
 * which null data_ means nothing to unmap.
 */
#include "platform/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/errno.h"

namespace tessary {

Expected<MappedFile> MappedFile::Map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::New("stat: " + ErrnoText(errno)));
  MappedFile file;
  // mmap refuses a length of 0; an empty file simply has no bytes.
  if (st.st_size <= 0) return file;
  auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return Fail(Error::New("mmap: " + ErrnoText(errno)));
  // Stored only after the check: MAP_FAILED is not null, so reset() would try to unmap it.
  file.data_ = p;
  file.size_ = size;
  return file;
}

// Emptying the source keeps its destructor from unmapping the moved bytes.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // On self-assignment, reset() would unmap the very bytes being kept.
  if (this != &o) {
    reset();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void MappedFile::reset() {
  if (data_) ::munmap(data_, size_);
  // Makes a repeated call, such as the destructor's, do nothing.
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tessary
