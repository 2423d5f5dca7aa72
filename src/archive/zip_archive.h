#pragma once
// A ZIP file opened for reading: its layout checked first (see zip_layout.h).
// Stored and deflated entries, nearly all there are, are read straight from
// the checked locations; other methods go through libzip, opened only when
// such an entry is read, whose view of the entries must then match the
// check's. Entries are listed in central directory order.

#include <cstdint>
#include <functional>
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

// Whether Open keeps every entry's description (names included) for
// entries(), or leaves them to be streamed by forEachEntry.
enum class EntryList { Kept, Streamed };

class ZipArchive {
public:
  // Opens and checks the file. A file that is not a ZIP, or one refused by
  // the checks, fails with a text containing "not a valid zip file"; one that
  // is not a regular file fails without opening it for reading.
  static Expected<std::unique_ptr<ZipArchive>> Open(const std::string& path, EntryList list = EntryList::Kept);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The entries' descriptions; empty when opened with EntryList::Streamed.
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  size_t entryCount() const;
  // Describes each entry in turn, reading the central directory again (valid
  // during the call only); stops at the first failure.
  Status forEachEntry(const std::function<Status(size_t index, const ZipEntryInfo& entry)>& visit) const;

  // Opens entry `index` for reading. An encrypted entry or an unsupported
  // method fails ("encrypted entries are not supported", "unsupported
  // compression method N").
  Expected<std::unique_ptr<ZipEntryReader>> openEntry(size_t index);
  // Whether entry `index` is read without libzip (stored or deflated, read
  // with pread), so that readers of several such entries may run at once.
  bool readsConcurrently(size_t index) const;

  // Closes the archive; later calls do nothing.
  Error close();

private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  Status openLibzip();
  std::unique_ptr<Impl> impl_;
  std::vector<ZipEntryInfo> entries_;
};

}  // namespace tessary::archive
