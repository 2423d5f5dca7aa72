#pragma once
// An independent reading of a ZIP file's central directory and local headers,
// done before the ZIP library opens the file. It refuses what the library
// would accept but an extractor must not trust: entries whose data ranges
// overlap (the quoted-overlap ZIP bombs), local headers that disagree with the
// central directory about names, methods or sizes, data that is not where the
// directory says, and entry counts the directory cannot hold. Nothing is
// allocated from a declared count or size: entries are collected as they are
// read. Data in front of the archive is allowed for, as other ZIP readers
// do. Every error's text begins with "not a valid zip file".

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tessary::archive {

// One central directory record, with sizes and offset taken from the ZIP64
// extra field where the 32-bit fields are saturated.
struct ZipCentralEntry {
  std::string name;  // raw bytes, as stored (may hold any byte, NUL included)
  uint16_t versionMadeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t externalAttributes = 0;
  uint64_t localHeaderOffset = 0;
};

struct ZipLayout {
  std::vector<ZipCentralEntry> entries;  // central directory order
  uint64_t centralDirectoryOffset = 0;   // in the file
  // Bytes in front of the archive (a self-extracting stub, a launch script)
  // that its recorded offsets, the entries' included, do not count.
  uint64_t baseOffset = 0;
};

// Reads and checks the layout of the ZIP file open on `fd` (`size` bytes).
Expected<ZipLayout> ReadZipLayout(int fd, uint64_t size);

}  // namespace tessary::archive
