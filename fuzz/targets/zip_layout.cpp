// The independent reading of a ZIP's central directory and local headers:
// a layout or an error, and what it accepts keeps every entry inside the file.
#include <fcntl.h>
#include <unistd.h>

#include "../support.h"
#include "archive/zip_layout.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessary::fuzz::Scratch scratch;
  std::string path = scratch.write("input.zip", tessary::fuzz::AsText(data, size));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd >= 0, "cannot open the input file");
  auto layout = tessary::archive::ReadZipLayout(fd, size);
  ::close(fd);
  if (!layout) {
    Check(layout.error().message().find("not a valid zip file") == 0, "an error that does not begin as promised");
    return 0;
  }
  Check(layout->baseOffset <= size && layout->centralDirectoryOffset <= size, "offsets beyond the file");
  for (const auto& e : layout->entries) {
    Check(e.dataOffset <= size, "an entry's data beginning beyond the file");
    Check(e.compressedSize <= size, "an entry's data larger than the file");
  }
  return 0;
}
