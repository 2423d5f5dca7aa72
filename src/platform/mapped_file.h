#pragma once
// A whole file mapped read-only into memory. The mapping stays valid after
// the descriptor it came from is closed, so a deep chain of nested files
// need not hold one descriptor per level.

#include <cstddef>
#include <string_view>

#include "platform/error.h"

namespace tessary {

class MappedFile {
public:
  // Maps the file behind `fd` (not taken over). An empty file maps to no
  // bytes. Fails with "stat: <reason>" or "mmap: <reason>".
  static Expected<MappedFile> Map(int fd);

  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { reset(); }

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  // Unmaps now; bytes() is empty afterwards.
  void reset();

private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tessary
