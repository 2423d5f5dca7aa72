#pragma once
// An independent reading of a ZIP file's central directory and local headers,
// done before any entry is read. It refuses what a ZIP library would accept
// but an extractor must not trust: entries whose data ranges overlap (the
// quoted-overlap ZIP bombs), local headers that disagree with the central
// directory about names, methods or sizes, data that is not where the
// directory says, and entry counts the directory cannot hold. Nothing is
// allocated from a declared size, nor from a declared count before the
// directory's own length (so the file's) bounds it. Data in front of the
// archive is allowed for, as other ZIP readers do. Every error's text begins
// with "not a valid zip file".
//
// The central directory is streamed, never held: per entry only where its
// data lies and how to check it is kept (ZipEntryLocation, 32 bytes, and 16
// more while the overlap check runs), so an archive of a million entries
// costs tens of megabytes, not hundreds. The names are read again, one at a
// time, by ForEachCentralEntry.

#include <cstdint>
#include <functional>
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

// Where an entry's data lies and what reading it must find.
struct ZipEntryLocation {
  uint64_t dataOffset = 0;  // in the file, data in front included
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t crc32 = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
};

struct ZipLayout {
  std::vector<ZipEntryLocation> entries;  // central directory order
  uint64_t centralDirectoryOffset = 0;    // in the file
  uint64_t centralDirectorySize = 0;
  // Bytes in front of the archive (a self-extracting stub, a launch script)
  // that its recorded offsets, the entries' included, do not count.
  uint64_t baseOffset = 0;
};

// Reads and checks the layout of the ZIP file open on `fd` (`size` bytes).
Expected<ZipLayout> ReadZipLayout(int fd, uint64_t size);

// Reads the checked central directory again, handing each record to `visit`
// in directory order (valid during the call only); stops at the first
// failure of `visit` or of the read.
Status ForEachCentralEntry(int fd, const ZipLayout& layout,
                           const std::function<Status(size_t index, const ZipCentralEntry& entry)>& visit);

}  // namespace tessary::archive
