/*
 * Opens a ZIP file, keeps its layout as read at opening, and hands out one reader per entry by
 * index. Open stores the descriptor and layout in Impl, and forEachEntry and openEntry work from
 * those two until close releases the descriptor. Stored and deflated entries are read straight
 * from the descriptor by position, while other supported methods go through a libzip handle opened
 * on first need. A direct reader borrows the archive's descriptor, so the archive has to stay open
 * while the entry is read.
 */
#include "archive/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/errno.h"
#include "platform/fd.h"
#include "archive/zip_layout.h"

namespace tessary::archive {
namespace {

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kMethodStored = 0, kMethodDeflated = 8;
// "Version made by" hosts whose external attributes carry a mode.
constexpr int kHostFat = 0, kHostUnix = 3, kHostNtfs = 11, kHostVfat = 14, kHostMacOsx = 19;
constexpr size_t kStdioBuffer = 256 * 1024;

// Returns a copy, because the text libzip hands back belongs to the error object and is gone after
// zip_error_fini or zip_error_clear.
std::string zipErrorText(zip_error_t* err) { return zip_error_strerror(err); }

// The high byte of versionMadeBy names the host system and so decides how the external attributes
// are read. For a Unix host, attributes 0x81A40000 give mode 0100644, hence permissions 0644 and
// not a directory.
ZipEntryInfo describe(const ZipCentralEntry& c) {
  ZipEntryInfo info;
  info.name = c.name;
  info.size = c.uncompressedSize;
  info.compressedSize = c.compressedSize;
  info.method = c.method;
  info.encrypted = (c.flags & kFlagEncrypted) != 0;
  switch (c.versionMadeBy >> 8) {
    case kHostUnix:
    case kHostMacOsx: {
      uint32_t mode = c.externalAttributes >> 16;
      info.permissions = mode & 0777;
      info.isDirectory = (mode & S_IFMT) == S_IFDIR;
      break;
    }
    case kHostFat:
    case kHostNtfs:
    case kHostVfat:
      // FAT-style attributes hold no mode: bit 0x10 marks a directory and bit 0x01 read-only, so
      // permissions are made up as 0444 or 0666.
      info.isDirectory = (c.externalAttributes & 0x10) != 0;
      info.permissions = (c.externalAttributes & 0x01) ? 0444 : 0666;
      break;
    default:
      break;
  }
  // A trailing slash makes the entry a directory whatever the host said, including hosts the
  // switch does not know.
  if (!info.name.empty() && info.name.back() == '/') info.isDirectory = true;
  return info;
}

// Owns an open libzip file handle and closes it once: close() clears the pointer, so the
// destructor's call after an explicit close does nothing.
class LibzipEntryReader final : public ZipEntryReader {
public:
  explicit LibzipEntryReader(zip_file_t* file) : file_(file) {}
  ~LibzipEntryReader() override { close(); }

  Expected<size_t> read(char* buf, size_t n) override {
    zip_int64_t got = zip_fread(file_, buf, n);
    if (got < 0) return Fail(Error::New("read error: " + zipErrorText(zip_file_get_error(file_))));
    return static_cast<size_t>(got);
  }

  Error close() override {
    if (!file_) return {};
    int rc = zip_fclose(file_);
    file_ = nullptr;
    if (rc != 0) {
      // zip_fclose returns the error code itself and the handle is gone by then, so a temporary
      // error object is built just to turn the code into text.
      zip_error_t err;
      zip_error_init_with_code(&err, rc);
      Error e = Error::New("close error: " + zipErrorText(&err));
      zip_error_fini(&err);
      return e;
    }
    return {};
  }

private:
  zip_file_t* file_;
};

Error unsupportedMethod(uint16_t method) {
  return Error::New("unsupported compression method " + std::to_string(method));
}
Error encryptedEntry() { return Error::New("encrypted entries are not supported"); }
Error readError(const std::string& why) { return Error::New("read error: " + why); }

// A stored or deflated entry read from its checked location with pread, so
// that no list of entries but the layout's is ever built. Reading to the end
// checks the length and the CRC against the central directory.
class DirectEntryReader final : public ZipEntryReader {
public:
  DirectEntryReader(int fd, const ZipEntryLocation& at) : fd_(fd), at_(at), pos_(at.dataOffset), left_(at.compressedSize) {}
  ~DirectEntryReader() override { close(); }

  // Must succeed before the first read of a deflated entry. Negative window bits select raw
  // deflate, since ZIP entries carry no zlib header or trailer. If it fails, inflating_ stays
  // false and close() leaves the stream alone.
  Status start() {
    if (at_.method != kMethodDeflated) return {};
    if (::inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return Fail(readError("cannot start decompression"));
    inflating_ = true;
    return {};
  }

  // Returns 0 only at the end of the data or for n == 0. The length and CRC are compared on the
  // call that finds the end, so a caller that stops after the last byte never gets the verdict. A
  // stored entry of 10 bytes read with n = 4 gives 4, 4, 2, and the fourth call does the check.
  Expected<size_t> read(char* buf, size_t n) override {
    if (finished_ || n == 0) return size_t{0};
    size_t got = 0;
    if (at_.method == kMethodStored) {
      TRY_ASSIGN(got, readRaw(buf, static_cast<size_t>(std::min<uint64_t>(n, left_))));
    } else {
      TRY_ASSIGN(got, inflateSome(buf, n));
    }
    if (got == 0) {
      finished_ = true;
      if (produced_ != at_.uncompressedSize) return Fail(readError("Unexpected length of data"));
      if (crc_ != at_.crc32) return Fail(readError("CRC error"));
      return size_t{0};
    }
    crc_ = static_cast<uint32_t>(::crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got)));
    produced_ += got;
    return got;
  }

  Error close() override {
    if (inflating_) ::inflateEnd(&zs_);
    inflating_ = false;
    return {};
  }

private:
  static constexpr size_t kInput = 64 * 1024;

  // Fills all n bytes or fails. Callers cap n at left_, which keeps left_ from wrapping below zero
  // and the read inside the entry's compressed data.
  Expected<size_t> readRaw(char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(pos_));
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(readError(ErrnoText(errno)));
      }
      // The file ended although the layout promises more compressed bytes.
      if (got == 0) return Fail(readError("Premature end of file"));
      done += static_cast<size_t>(got);
      pos_ += static_cast<uint64_t>(got);
      left_ -= static_cast<uint64_t>(got);
    }
    return done;
  }

  // Inflates into `buf` until some output comes or the stream ends.
  Expected<size_t> inflateSome(char* buf, size_t n) {
    if (ended_) return size_t{0};
    // zlib counts output in a uInt, so one call offers it at most 1 GiB; a larger buffer is simply
    // filled in part.
    uInt room = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = room;
    // Goes on while no output has appeared, because inflate may consume input, such as a block
    // header, without producing a byte. Returning 0 then would look like the end of the entry to
    // read().
    while (zs_.avail_out == room) {
      if (zs_.avail_in == 0 && left_ > 0) {
        // Not zeroed, and no larger than the entry: most entries are small.
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(kInput, at_.compressedSize));
        // Allocated once and reused. The chunk size comes from the whole compressed size, not from
        // left_, so it stays equal to the allocation: 100000 compressed bytes are read as 65536
        // and then 34464, and a 300-byte entry gets a 300-byte buffer.
        if (!input_) input_ = std::make_unique_for_overwrite<char[]>(chunk);
        TRY_ASSIGN(size_t got, readRaw(input_.get(), static_cast<size_t>(std::min<uint64_t>(chunk, left_))));
        zs_.next_in = reinterpret_cast<Bytef*>(input_.get());
        zs_.avail_in = static_cast<uInt>(got);
      }
      int rc = ::inflate(&zs_, Z_NO_FLUSH);
      // The final call may still have produced output, which is returned now; ended_ makes the
      // next call return 0.
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // All compressed bytes are used up and inflate cannot go on, so the deflate stream was cut
      // before its end marker.
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && left_ == 0) return Fail(readError("Premature end of file"));
      if (rc != Z_OK) return Fail(readError(std::string("Zlib error: ") + (zs_.msg ? zs_.msg : "data error")));
    }
    return static_cast<size_t>(room - zs_.avail_out);
  }

  int fd_;
  ZipEntryLocation at_;
  // pos_ is the file offset of the next pread and left_ the compressed bytes not yet fetched; they
  // move together.
  uint64_t pos_, left_;
  // Zeroed because inflateInit2 reads the allocator and input fields; null allocators select
  // zlib's defaults.
  z_stream zs_{};
  // inflating_: zlib state must be released. ended_: the deflate stream reached its end.
  // finished_: read() has reported the end or a failed final check.
  bool inflating_ = false, ended_ = false, finished_ = false;
  std::unique_ptr<char[]> input_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

struct ZipArchive::Impl {
  std::string path;
  UniqueFd fd;
  ZipLayout layout;
  zip_t* zip = nullptr;  // opened for the first entry of another method
  Error zipError;        // why it could not be
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::~ZipArchive() { close(); }

// May be called repeatedly, and the destructor calls it too. Afterwards forEachEntry and openEntry
// fail because the descriptor is gone.
Error ZipArchive::close() {
  if (!impl_) return {};
  if (impl_->zip) {
    zip_discard(impl_->zip);  // read-only: nothing to write back
    impl_->zip = nullptr;
  }
  impl_->fd.reset();
  return {};
}

size_t ZipArchive::entryCount() const { return impl_->layout.entries.size(); }

Status ZipArchive::forEachEntry(const std::function<Status(size_t, const ZipEntryInfo&)>& visit) const {
  if (!impl_->fd) return Fail(Error::New("archive is closed"));
  return ForEachCentralEntry(impl_->fd.get(), impl_->layout,
                             [&](size_t i, const ZipCentralEntry& c) { return visit(i, describe(c)); });
}

Expected<std::unique_ptr<ZipArchive>> ZipArchive::Open(const std::string& path, EntryList list) {
  // A named pipe is refused instead of waited on.
  TRY_ASSIGN(UniqueFd fd, OpenRegularFile(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path, errno));

  auto layout = ReadZipLayout(fd.get(), static_cast<uint64_t>(st.st_size));
  if (!layout) return Fail(layout.error());

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = std::move(fd);
  impl->layout = std::move(*layout);
  std::unique_ptr<ZipArchive> archive(new ZipArchive(std::move(impl)));
  // Only Kept fills entries_; a streamed archive leaves it empty and its entries are reached
  // through forEachEntry.
  if (list == EntryList::Kept) {
    archive->entries_.reserve(archive->entryCount());
    TRY_STATUS(archive->forEachEntry([&](size_t, const ZipEntryInfo& info) -> Status {
      archive->entries_.push_back(info);
      return {};
    }));
  }
  return archive;
}

// libzip, for the methods read through it: opened once, over the archive
// where it starts, and held to the checked layout.
Status ZipArchive::openLibzip() {
  if (impl_->zip) return {};
  if (impl_->zipError) return Fail(impl_->zipError);
  auto fail = [&](Error e) -> Status {
    impl_->zipError = e;
    return Fail(e);
  };
  // The stdio stream closes its descriptor when libzip frees it, so it gets a duplicate and
  // impl_->fd survives. Both share one file offset, which does not disturb direct readers because
  // pread neither uses nor moves it.
  UniqueFd copy(::dup(impl_->fd.get()));
  if (!copy) return fail(SystemError("open", impl_->path, errno));
  FILE* fp = ::fdopen(copy.get(), "rb");
  if (!fp) return fail(SystemError("open", impl_->path, errno));
  copy.release();  // the stream owns it now
  std::setvbuf(fp, nullptr, _IOFBF, kStdioBuffer);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* source = zip_source_filep_create(fp, impl_->layout.baseOffset, -1, &err);
  if (!source) {
    // Without a source nobody else owns the stream. Once the source exists, freeing it closes the
    // stream.
    std::fclose(fp);
    Error e = Error::New("open " + impl_->path + ": " + zipErrorText(&err));
    zip_error_fini(&err);
    return fail(e);
  }
  zip_t* zip = nullptr;
  {
    // Reading the directory converts entry times with mktime, which rewrites
    // glibc's time-zone state under a lock of glibc's own that thread
    // checkers cannot see; one directory read at a time keeps that visible.
    static std::mutex directoryReads;
    std::lock_guard lock(directoryReads);
    zip = zip_open_from_source(source, ZIP_RDONLY, &err);
  }
  if (!zip) {
    // A failed open leaves the source with the caller; a successful one hands it to the zip
    // handle.
    zip_source_free(source);
    Error e = Error::New("not a valid zip file: " + zipErrorText(&err));
    zip_error_fini(&err);
    return fail(e);
  }
  zip_error_fini(&err);
  impl_->zip = zip;
  zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<uint64_t>(count) != impl_->layout.entries.size())
    return fail(Error::New("not a valid zip file: ambiguous central directory"));
  return {};
}

// True just for entries that openEntry serves with DirectEntryReader, which keeps its own position
// and zlib state and shares nothing but the descriptor. Entries read through libzip share one
// handle, so ExtractZipReader falls back to writing in order when one is selected.
bool ZipArchive::readsConcurrently(size_t index) const {
  if (index >= impl_->layout.entries.size()) return false;
  const ZipEntryLocation& at = impl_->layout.entries[index];
  return !(at.flags & kFlagEncrypted) && (at.method == kMethodStored || at.method == kMethodDeflated);
}

Expected<std::unique_ptr<ZipEntryReader>> ZipArchive::openEntry(size_t index) {
  if (!impl_->fd || index >= impl_->layout.entries.size()) return Fail(Error::New("invalid entry index"));
  const ZipEntryLocation& at = impl_->layout.entries[index];
  if (at.flags & kFlagEncrypted) return Fail(encryptedEntry());
  // The second argument 0 asks about decompression, not compression.
  if (!zip_compression_method_supported(static_cast<zip_int32_t>(at.method), 0)) return Fail(unsupportedMethod(at.method));
  if (at.method == kMethodStored || at.method == kMethodDeflated) {
    auto reader = std::make_unique<DirectEntryReader>(impl_->fd.get(), at);
    TRY_STATUS(reader->start());
    return std::unique_ptr<ZipEntryReader>(std::move(reader));
  }

  TRY_STATUS(openLibzip());
  // The library must see this entry exactly as it was checked.
  zip_stat_t zs;
  zip_stat_init(&zs);
  if (zip_stat_index(impl_->zip, index, ZIP_FL_ENC_RAW, &zs) != 0)
    return Fail(Error::New("not a valid zip file: " + std::string(zip_strerror(impl_->zip))));
  if (zs.comp_size != at.compressedSize || zs.size != at.uncompressedSize)
    return Fail(Error::New("not a valid zip file: ambiguous central directory"));
  if (zs.encryption_method != ZIP_EM_NONE) return Fail(encryptedEntry());
  zip_file_t* file = zip_fopen_index(impl_->zip, index, 0);
  if (!file) {
    zip_error_t* err = zip_get_error(impl_->zip);
    // The codes are mapped to the same errors as the checks above, so callers see one wording for
    // either route.
    int code = zip_error_code_zip(err);
    Error e;
    if (code == ZIP_ER_COMPNOTSUPP) e = unsupportedMethod(at.method);
    else if (code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD) e = encryptedEntry();
    else e = Error::New(zipErrorText(err));
    // Cleared only after the text has been copied into e.
    zip_error_clear(impl_->zip);
    return Fail(e);
  }
  return std::unique_ptr<ZipEntryReader>(new LibzipEntryReader(file));
}

}  // namespace tessary::archive
