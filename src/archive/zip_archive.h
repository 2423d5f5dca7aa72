#pragma once
// A ZIP file opened for reading: its layout checked first (see zip_layout.h),
// then read through libzip, whose view of the entries must match the check's
// entry by entry. Entries are listed in central directory order.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tessary::archive {

struct ZipEntryInfo {
  std::string name;           // raw bytes as stored (may hold NUL and invalid UTF-8)
  uint64_t size = 0;          // declared uncompressed size
  uint64_t compressedSize = 0;
  uint16_t method = 0;
  bool encrypted = false;
  bool isDirectory = false;   // a name ending in "/" or a directory mode/attribute
  uint32_t permissions = 0;   // permission bits from the external attributes (0 when none are recorded)
};

// One entry's data being read. Reading to the end checks the CRC and the size.
class ZipEntryReader {
public:
  virtual ~ZipEntryReader() = default;
  // Up to `n` bytes; 0 at the end of the entry.
  virtual Expected<size_t> read(char* buf, size_t n) = 0;
  virtual Error close() = 0;
};

class ZipArchive {
public:
  // Opens and checks the file. A file that is not a ZIP, or one refused by
  // the checks, fails with a text containing "not a valid zip file"; one that
  // is not a regular file fails without opening it for reading.
  static Expected<std::unique_ptr<ZipArchive>> Open(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  const std::vector<ZipEntryInfo>& entries() const { return entries_; }

  // Opens entry `index` for reading. An encrypted entry or an unsupported
  // method fails ("encrypted entries are not supported", "unsupported
  // compression method N").
  Expected<std::unique_ptr<ZipEntryReader>> openEntry(size_t index);

  // Closes the archive; later calls do nothing.
  Error close();

private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<ZipEntryInfo> entries_;
};

}  // namespace tessary::archive
