#include "archive/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/errno.h"
#include "platform/fd.h"
#include "archive/zip_layout.h"

namespace tessary::archive {
namespace {

constexpr uint16_t kFlagEncrypted = 0x0001;
// "Version made by" hosts whose external attributes carry a mode.
constexpr int kHostFat = 0, kHostUnix = 3, kHostNtfs = 11, kHostVfat = 14, kHostMacOsx = 19;
constexpr size_t kStdioBuffer = 256 * 1024;

std::string zipErrorText(zip_error_t* err) { return zip_error_strerror(err); }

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
      info.isDirectory = (c.externalAttributes & 0x10) != 0;
      info.permissions = (c.externalAttributes & 0x01) ? 0444 : 0666;
      break;
    default:
      break;
  }
  if (!info.name.empty() && info.name.back() == '/') info.isDirectory = true;
  return info;
}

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

}  // namespace

struct ZipArchive::Impl {
  zip_t* zip = nullptr;
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::~ZipArchive() { close(); }

Error ZipArchive::close() {
  if (impl_ && impl_->zip) {
    zip_discard(impl_->zip);  // read-only: nothing to write back
    impl_->zip = nullptr;
  }
  return {};
}

Expected<std::unique_ptr<ZipArchive>> ZipArchive::Open(const std::string& path) {
  // A named pipe is refused instead of waited on.
  TRY_ASSIGN(UniqueFd fd, OpenRegularFile(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path, errno));

  auto layout = ReadZipLayout(fd.get(), static_cast<uint64_t>(st.st_size));
  if (!layout) return Fail(layout.error());

  FILE* fp = ::fdopen(fd.get(), "rb");
  if (!fp) return Fail(SystemError("open", path, errno));
  fd.release();  // the stream owns it now
  std::setvbuf(fp, nullptr, _IOFBF, kStdioBuffer);

  zip_error_t err;
  zip_error_init(&err);
  // The library reads the archive from where it starts, past any data in front.
  zip_source_t* source = zip_source_filep_create(fp, layout->baseOffset, -1, &err);
  if (!source) {
    std::fclose(fp);
    Error e = Error::New("open " + path + ": " + zipErrorText(&err));
    zip_error_fini(&err);
    return Fail(e);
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
    zip_source_free(source);
    Error e = Error::New("not a valid zip file: " + zipErrorText(&err));
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);

  auto impl = std::make_unique<Impl>();
  impl->zip = zip;
  std::unique_ptr<ZipArchive> archive(new ZipArchive(std::move(impl)));

  // The library must see exactly the entries that were checked.
  const auto& central = layout->entries;
  zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<uint64_t>(count) != central.size())
    return Fail(Error::New("not a valid zip file: ambiguous central directory"));
  archive->entries_.reserve(central.size());
  for (size_t i = 0; i < central.size(); ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(zip, i, ZIP_FL_ENC_RAW, &zs) != 0)
      return Fail(Error::New("not a valid zip file: " + std::string(zip_strerror(zip))));
    const auto& c = central[i];
    std::string libName = zs.name ? zs.name : "";
    // libzip shows a NUL inside a name as a blank.
    std::string checkedName = c.name;
    std::replace(checkedName.begin(), checkedName.end(), '\0', ' ');
    if (libName != checkedName || zs.comp_size != c.compressedSize || zs.size != c.uncompressedSize)
      return Fail(Error::New("not a valid zip file: ambiguous central directory"));
    ZipEntryInfo info = describe(c);
    if (zs.encryption_method != ZIP_EM_NONE) info.encrypted = true;
    archive->entries_.push_back(std::move(info));
  }
  return archive;
}

Expected<std::unique_ptr<ZipEntryReader>> ZipArchive::openEntry(size_t index) {
  if (!impl_->zip || index >= entries_.size()) return Fail(Error::New("invalid entry index"));
  const auto& info = entries_[index];
  if (info.encrypted) return Fail(encryptedEntry());
  if (!zip_compression_method_supported(static_cast<zip_int32_t>(info.method), 0))
    return Fail(unsupportedMethod(info.method));
  zip_file_t* file = zip_fopen_index(impl_->zip, index, 0);
  if (!file) {
    zip_error_t* err = zip_get_error(impl_->zip);
    int code = zip_error_code_zip(err);
    Error e;
    if (code == ZIP_ER_COMPNOTSUPP) e = unsupportedMethod(info.method);
    else if (code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD) e = encryptedEntry();
    else e = Error::New(zipErrorText(err));
    zip_error_clear(impl_->zip);
    return Fail(e);
  }
  return std::unique_ptr<ZipEntryReader>(new LibzipEntryReader(file));
}

}  // namespace tessary::archive
