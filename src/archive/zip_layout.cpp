#include "archive/zip_layout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errno.h"

namespace tessary::archive {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64LocatorLen = 20;
constexpr size_t kEnd64Len = 56;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kLocalHeaderLen = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

Error invalid(const std::string& why) { return Error::New("not a valid zip file: " + why); }

// Reads exactly `n` bytes at `offset`.
Status readAt(int fd, uint64_t offset, void* dst, size_t n) {
  auto* out = static_cast<char*>(dst);
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New("read: " + ErrnoText(errno)));
    }
    if (got == 0) return Fail(invalid("unexpected EOF"));
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return {};
}

// Sequential reads over [begin, end) of the file through a small buffer.
class RangeReader {
public:
  RangeReader(int fd, uint64_t begin, uint64_t end) : fd_(fd), pos_(begin), end_(end) {}

  Status read(void* dst, size_t n) {
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      if (bufPos_ == buf_.size()) TRY_STATUS(fill());
      size_t take = std::min(n, buf_.size() - bufPos_);
      std::memcpy(out, buf_.data() + bufPos_, take);
      bufPos_ += take;
      out += take;
      n -= take;
    }
    return {};
  }

  Status skip(uint64_t n) {
    uint64_t inBuffer = buf_.size() - bufPos_;
    if (n <= inBuffer) {
      bufPos_ += static_cast<size_t>(n);
      return {};
    }
    n -= inBuffer;
    bufPos_ = buf_.size();
    if (n > end_ - pos_) return Fail(invalid("central directory entry runs past the directory"));
    pos_ += n;
    return {};
  }

private:
  Status fill() {
    if (pos_ >= end_) return Fail(invalid("central directory entry runs past the directory"));
    size_t want = static_cast<size_t>(std::min<uint64_t>(64 * 1024, end_ - pos_));
    buf_.resize(want);
    TRY_STATUS(readAt(fd_, pos_, buf_.data(), want));
    pos_ += want;
    bufPos_ = 0;
    return {};
  }

  int fd_;
  uint64_t pos_, end_;
  std::string buf_;
  size_t bufPos_ = 0;
};

struct EndRecord {
  uint64_t entries = 0;
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;  // in the file, base included
  uint64_t directoryLimit = 0;   // the directory must end at or before this offset
  uint64_t base = 0;             // bytes in front of the archive
};

bool centralHeaderAt(int fd, uint64_t offset) {
  unsigned char sig[4];
  return readAt(fd, offset, sig, sizeof sig) && le32(sig) == kCentralHeaderSig;
}

// Data put in front of an archive without adjusting its offsets (a
// self-extracting stub, a launch script before a JAR) moves everything by
// its length. As other ZIP readers do, that length is where the directory
// ends less where the end record says it ends, and it is taken only when a
// directory entry is really found there; otherwise the recorded offsets
// stand and any bytes between the directory and its end record are ignored.
uint64_t baseOffset(int fd, const EndRecord& rec) {
  if (rec.directoryOffset > rec.directoryLimit || rec.directorySize > rec.directoryLimit - rec.directoryOffset) return 0;
  uint64_t shift = rec.directoryLimit - rec.directorySize - rec.directoryOffset;
  if (shift == 0) return 0;
  if (rec.entries == 0 || centralHeaderAt(fd, rec.directoryOffset + shift)) return shift;
  return 0;
}

// Finds the end record (the last signature whose comment fits in the file)
// and, when a ZIP64 locator precedes it, the ZIP64 end record.
Expected<EndRecord> readEndRecord(int fd, uint64_t size) {
  if (size < kEndLen) return Fail(invalid("file too small"));
  uint64_t tailLen = std::min<uint64_t>(size, kEndLen + 0xFFFF);
  std::string tail(static_cast<size_t>(tailLen), '\0');
  TRY_STATUS(readAt(fd, size - tailLen, tail.data(), tail.size()));
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());

  int64_t found = -1;
  for (int64_t i = static_cast<int64_t>(tailLen - kEndLen); i >= 0; --i) {
    if (le32(t + i) != kEndSig) continue;
    uint64_t commentLen = le16(t + i + 20);
    if (static_cast<uint64_t>(i) + kEndLen + commentLen <= tailLen) {
      found = i;
      break;
    }
  }
  if (found < 0) return Fail(invalid("no end of central directory record"));
  const unsigned char* e = t + found;
  uint64_t endPos = size - tailLen + static_cast<uint64_t>(found);

  EndRecord rec;
  uint64_t disk = le16(e + 4), directoryDisk = le16(e + 6), entriesOnDisk = le16(e + 8);
  rec.entries = le16(e + 10);
  rec.directorySize = le32(e + 12);
  rec.directoryOffset = le32(e + 16);
  rec.directoryLimit = endPos;

  bool zip64 = false;
  if (endPos >= kEnd64LocatorLen) {
    unsigned char loc[kEnd64LocatorLen];
    TRY_STATUS(readAt(fd, endPos - kEnd64LocatorLen, loc, sizeof loc));
    if (le32(loc) == kEnd64LocatorSig) {
      uint64_t end64Pos = le64(loc + 8);
      if (end64Pos > endPos - kEnd64LocatorLen || endPos - kEnd64LocatorLen - end64Pos < kEnd64Len)
        return Fail(invalid("ZIP64 end record lies outside the file"));
      unsigned char e64[kEnd64Len];
      TRY_STATUS(readAt(fd, end64Pos, e64, sizeof e64));
      if (le32(e64) != kEnd64Sig) {
        // With data in front, the record is not where the locator says but,
        // written without extensible data, right before the locator.
        uint64_t moved = endPos - kEnd64LocatorLen - kEnd64Len;
        if (moved == end64Pos) return Fail(invalid("damaged ZIP64 end record"));
        TRY_STATUS(readAt(fd, moved, e64, sizeof e64));
        if (le32(e64) != kEnd64Sig) return Fail(invalid("damaged ZIP64 end record"));
        rec.base = moved - end64Pos;
        end64Pos = moved;
      }
      disk = le32(e64 + 16);
      directoryDisk = le32(e64 + 20);
      entriesOnDisk = le64(e64 + 24);
      rec.entries = le64(e64 + 32);
      rec.directorySize = le64(e64 + 40);
      rec.directoryOffset = le64(e64 + 48);
      rec.directoryLimit = end64Pos;
      zip64 = true;
    }
  }
  if (disk != 0 || directoryDisk != 0 || entriesOnDisk != rec.entries)
    return Fail(invalid("archives split over several disks are not supported"));
  if (!zip64) rec.base = baseOffset(fd, rec);
  if (rec.base > rec.directoryLimit || rec.directoryOffset > rec.directoryLimit - rec.base ||
      rec.directorySize > rec.directoryLimit - rec.base - rec.directoryOffset)
    return Fail(invalid("central directory lies outside the file"));
  rec.directoryOffset += rec.base;
  if (rec.entries > rec.directorySize / kCentralHeaderLen)
    return Fail(invalid("end record claims " + std::to_string(rec.entries) + " entries but the central directory holds at most " +
                        std::to_string(rec.directorySize / kCentralHeaderLen)));
  return rec;
}

// Replaces saturated 32-bit fields with their ZIP64 extra values.
Status applyZip64Extra(const std::string& extra, ZipCentralEntry& entry, bool needUncompressed, bool needCompressed,
                       bool needOffset) {
  if (!needUncompressed && !needCompressed && !needOffset) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  size_t i = 0;
  while (i + 4 <= extra.size()) {
    uint16_t id = le16(p + i), len = le16(p + i + 2);
    i += 4;
    if (len > extra.size() - i) break;
    if (id == kZip64ExtraId) {
      size_t j = i, end = i + len;
      auto take = [&](uint64_t& field) -> bool {
        if (end - j < 8) return false;
        field = le64(p + j);
        j += 8;
        return true;
      };
      if (needUncompressed && !take(entry.uncompressedSize)) break;
      if (needCompressed && !take(entry.compressedSize)) break;
      if (needOffset && !take(entry.localHeaderOffset)) break;
      return {};
    }
    i += len;
  }
  return Fail(invalid("missing ZIP64 sizes"));
}

Expected<ZipCentralEntry> readCentralEntry(RangeReader& in, uint64_t index) {
  unsigned char h[kCentralHeaderLen];
  TRY_STATUS(in.read(h, sizeof h));
  if (le32(h) != kCentralHeaderSig) return Fail(invalid("damaged central directory entry " + std::to_string(index)));
  ZipCentralEntry entry;
  entry.versionMadeBy = le16(h + 4);
  entry.flags = le16(h + 8);
  entry.method = le16(h + 10);
  entry.crc32 = le32(h + 16);
  entry.compressedSize = le32(h + 20);
  entry.uncompressedSize = le32(h + 24);
  uint16_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
  uint16_t startDisk = le16(h + 34);
  entry.externalAttributes = le32(h + 38);
  entry.localHeaderOffset = le32(h + 42);

  entry.name.resize(nameLen);
  TRY_STATUS(in.read(entry.name.data(), nameLen));
  std::string extra(extraLen, '\0');
  TRY_STATUS(in.read(extra.data(), extraLen));
  TRY_STATUS(in.skip(commentLen));

  TRY_STATUS(applyZip64Extra(extra, entry, entry.uncompressedSize == 0xFFFFFFFF, entry.compressedSize == 0xFFFFFFFF,
                             entry.localHeaderOffset == 0xFFFFFFFF));
  if (startDisk != 0 && startDisk != 0xFFFF)
    return Fail(invalid("archives split over several disks are not supported"));
  return entry;
}

struct Span {
  uint64_t begin, end;
};

// Local headers read through a window over the archive's data: headers
// visited in file order share one read while they lie close together (the
// small entries of a JAR), and a distant header costs one read, never more.
class HeaderWindow {
public:
  HeaderWindow(int fd, uint64_t limit) : fd_(fd), limit_(limit) {}

  // The `n` bytes at `offset`, which must end at or before the limit; valid
  // until the next call.
  Expected<const unsigned char*> at(uint64_t offset, size_t n) {
    if (offset < start_ || offset - start_ > buf_.size() || buf_.size() - (offset - start_) < n) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(n, kWindow), limit_ - offset));
      buf_.resize(want);
      start_ = offset;
      Status read = readAt(fd_, offset, buf_.data(), want);
      if (!read) {
        buf_.clear();
        return Fail(read.error());
      }
    }
    return reinterpret_cast<const unsigned char*>(buf_.data()) + (offset - start_);
  }

private:
  static constexpr uint64_t kWindow = 64 * 1024;
  int fd_;
  uint64_t limit_;
  uint64_t start_ = 0;
  std::string buf_;
};

// The local header of `entry` must repeat the central directory's name,
// method and (when it states them) sizes; returns the bytes the entry covers.
// Its recorded offset counts from `base`.
Expected<Span> checkLocalHeader(HeaderWindow& in, const ZipCentralEntry& entry, uint64_t base,
                                uint64_t directoryOffset, size_t index) {
  // Built only for an error: this runs once per entry.
  auto where = [index] { return "entry " + std::to_string(index); };
  if (entry.localHeaderOffset > directoryOffset - base) return Fail(invalid(where() + " lies outside the file's data"));
  uint64_t offset = base + entry.localHeaderOffset;
  if (directoryOffset - offset < kLocalHeaderLen + entry.name.size())
    return Fail(invalid(where() + " lies outside the file's data"));
  TRY_ASSIGN(const unsigned char* h, in.at(offset, kLocalHeaderLen + entry.name.size()));
  if (le32(h) != kLocalHeaderSig) return Fail(invalid(where() + " has no local header"));
  uint16_t flags = le16(h + 6), method = le16(h + 8);
  uint32_t compressed = le32(h + 18), uncompressed = le32(h + 22);
  uint16_t nameLen = le16(h + 26), extraLen = le16(h + 28);
  if (nameLen != entry.name.size() || std::memcmp(h + kLocalHeaderLen, entry.name.data(), nameLen) != 0)
    return Fail(invalid(where() + ": local header and central directory disagree about the name"));
  if (method != entry.method)
    return Fail(invalid(where() + ": local header and central directory disagree about the compression method"));

  bool zip64Local = compressed == 0xFFFFFFFF && uncompressed == 0xFFFFFFFF;
  if (!zip64Local) {
    bool descriptor = (flags & kFlagDataDescriptor) != 0;
    auto agrees = [&](uint32_t local, uint64_t central) {
      if (descriptor && local == 0) return true;  // sizes follow the data
      return static_cast<uint64_t>(local) == central;
    };
    if (!agrees(compressed, entry.compressedSize) || !agrees(uncompressed, entry.uncompressedSize))
      return Fail(invalid(where() + ": local header and central directory disagree about the sizes"));
  }

  uint64_t dataStart = offset + kLocalHeaderLen + nameLen + extraLen;
  if (dataStart > directoryOffset || entry.compressedSize > directoryOffset - dataStart)
    return Fail(invalid(where() + " data runs past the file's data"));
  return Span{offset, dataStart + entry.compressedSize};
}

}  // namespace

Expected<ZipLayout> ReadZipLayout(int fd, uint64_t size) {
  auto end = readEndRecord(fd, size);
  if (!end) return Fail(end.error());

  ZipLayout layout;
  layout.centralDirectoryOffset = end->directoryOffset;
  layout.centralDirectorySize = end->directorySize;
  layout.baseOffset = end->base;
  // Each record's local header is checked as the record is read. Writers put
  // the directory in file order, so neighbouring headers share the window's
  // reads; an archive in any other order costs a read per entry, no more.
  // The error reported is that of the first bad entry in directory order.
  RangeReader in(fd, end->directoryOffset, end->directoryOffset + end->directorySize);
  HeaderWindow window(fd, end->directoryOffset);
  std::vector<Span> spans;
  // The count is no larger than the directory can hold (checked above), so
  // this is bounded by the file's own size, not by what a header claims.
  spans.reserve(static_cast<size_t>(end->entries));
  layout.entries.reserve(static_cast<size_t>(end->entries));
  for (uint64_t i = 0; i < end->entries; ++i) {
    auto entry = readCentralEntry(in, i);
    if (!entry) return Fail(entry.error());
    auto span = checkLocalHeader(window, *entry, end->base, end->directoryOffset, static_cast<size_t>(i));
    if (!span) return Fail(span.error());
    spans.push_back(*span);
    ZipEntryLocation at;
    at.dataOffset = span->end - entry->compressedSize;
    at.compressedSize = entry->compressedSize;
    at.uncompressedSize = entry->uncompressedSize;
    at.crc32 = entry->crc32;
    at.method = entry->method;
    at.flags = entry->flags;
    layout.entries.push_back(at);
  }
  // Entries that share bytes let a small file expand into many large ones.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) return Fail(invalid("entries overlap"));
  }
  return layout;
}

Status ForEachCentralEntry(int fd, const ZipLayout& layout,
                           const std::function<Status(size_t index, const ZipCentralEntry& entry)>& visit) {
  RangeReader in(fd, layout.centralDirectoryOffset, layout.centralDirectoryOffset + layout.centralDirectorySize);
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    auto entry = readCentralEntry(in, i);
    if (!entry) return Fail(entry.error());
    TRY_STATUS(visit(i, *entry));
  }
  return {};
}

}  // namespace tessary::archive
