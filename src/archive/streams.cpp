/*
 * Supplies the byte streams that archives are read through: sources over a descriptor, a file
 * range and memory, a gzip layer, and a TAR reader built on libarchive. A source may return fewer
 * bytes than asked for, and 0 marks its end. The TAR reader pulls its input from such a source
 * through a callback; next must be called before copyTo or forEachChunk, which read the data of
 * the entry it reached. GzipMemberEnd stands apart and decodes only to measure.
 */
#include "archive/streams.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/errno.h"
#include "platform/fd.h"

namespace tessary::archive {
namespace {

// copyTo's context check counts on this size: 16 rounds of 256 KiB make its 4 MiB, so change the
// two together.
constexpr size_t kChunk = 256 * 1024;

Error unexpectedEOF() { return Error::New("unexpected EOF"); }

}  // namespace

Expected<size_t> FdSource::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // A signal that interrupts the call before any data moved is no failure; the read is tried
    // again.
    if (errno != EINTR) return Fail(Error::New("read: " + ErrnoText(errno)));
  }
}

Expected<size_t> FileRangeSource::read(char* buf, size_t n) {
  // Keeps the read inside the range: with 100 bytes left, a request for 4096 becomes 100. The
  // subtraction is unsigned and relies on pos_ never passing end_.
  n = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
  if (n == 0) return size_t{0};
  for (;;) {
    // pread leaves the descriptor's own offset alone, so the position lives in pos_ only.
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
    if (got > 0) {
      pos_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
    // The file ended before the range did. Returning 0 here would look like a normal end.
    if (got == 0) return Fail(unexpectedEOF());
    if (errno != EINTR) return Fail(Error::New("read: " + ErrnoText(errno)));
  }
}

Expected<size_t> MemorySource::read(char* buf, size_t n) {
  // With 10 bytes held and pos_ at 8, a request for 4 gets 2, and the next one gets 0, the end.
  size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

// ---------------------------------------------------------------------------
// Gzip

// The member loop is the platform's; here its errors keep their own words.
Expected<std::unique_ptr<GzipSource>> GzipSource::Open(ByteSource& input) {
  TRY_ASSIGN(auto members, GzipMembers::Over(input));
  // Checked before the source is handed out, so input failing this makes Open fail rather than a
  // later read.
  TRY_STATUS(members->expectHeader());
  return std::unique_ptr<GzipSource>(new GzipSource(std::move(members)));
}

Expected<std::unique_ptr<GzipSource>> GzipSource::Open(std::string_view data) {
  TRY_ASSIGN(auto members, GzipMembers::OverMemory(data));
  TRY_STATUS(members->expectHeader());
  return std::unique_ptr<GzipSource>(new GzipSource(std::move(members)));
}

GzipSource::~GzipSource() = default;

Expected<size_t> GzipSource::read(char* buf, size_t n) { return members_->read(buf, n); }

Status GzipSource::close() {
  members_->close();
  return {};
}

// ---------------------------------------------------------------------------
// TAR

struct TarReader::Impl {
  // Only a reference, so the source must outlive the reader.
  ByteSource& source;
  ::archive* ar = nullptr;
  // Opening already reads from the source, so it is put off until the first next, which can return
  // an error.
  bool opened = false;
  // Once set, next keeps answering false without asking libarchive again.
  bool ended = false;
  Error sourceError;  // why the source failed, preferred over libarchive's wording
  std::vector<char> buffer;      // handed to libarchive by the read callback
  std::vector<char> dataBuffer;  // entry data copied out

  explicit Impl(ByteSource& s) : source(s), buffer(kChunk) {}
  ~Impl() {
    if (ar) archive_read_free(ar);
  }

  // libarchive takes a positive return as the number of bytes at *out, 0 as the end and a negative
  // value as failure. The buffer is only lent, and must stay untouched until the next call.
  static la_ssize_t readCallback(::archive* a, void* client, const void** out) {
    auto* self = static_cast<Impl*>(client);
    auto got = self->source.read(self->buffer.data(), self->buffer.size());
    if (!got) {
      // libarchive keeps only a code and text, so the Error itself is stored for error() to return
      // whole.
      self->sourceError = got.error();
      archive_set_error(a, EIO, "%s", got.error().message().c_str());
      return -1;
    }
    *out = self->buffer.data();
    return static_cast<la_ssize_t>(*got);
  }

  Error error() const {
    if (sourceError) return sourceError;
    const char* text = ar ? archive_error_string(ar) : nullptr;
    std::string msg = text ? text : "unknown error";
    // libarchive's wording is matched by substring: "Truncated tar archive" becomes "unexpected
    // EOF", while text matching none of these cases is passed on as it is.
    if (msg.find("Truncated") != std::string::npos) return unexpectedEOF();
    if (msg.find("Damaged tar archive") != std::string::npos || msg.find("Unrecognized archive format") != std::string::npos)
      return Error::New("invalid tar header");
    return Error::New(msg);
  }

  Status open() {
    opened = true;
    ar = archive_read_new();
    if (!ar) return Fail(Error::New("cannot allocate a TAR reader"));
    // TAR only (an empty stream is an empty archive); decompression, when
    // any, is done by the source.
    archive_read_support_format_tar(ar);
    archive_read_support_format_empty(ar);
    if (archive_read_open(ar, this, nullptr, &Impl::readCallback, nullptr) != ARCHIVE_OK) return Fail(error());
    return {};
  }
};

TarReader::TarReader(ByteSource& source) : impl_(std::make_unique<Impl>(source)) {}
TarReader::~TarReader() = default;

Expected<bool> TarReader::next(TarEntry& entry) {
  if (impl_->ended) return false;
  if (!impl_->opened) TRY_STATUS(impl_->open());
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(impl_->ar, &e);
  if (rc == ARCHIVE_EOF) {
    impl_->ended = true;
    return false;
  }
  // ARCHIVE_WARN still delivers a usable entry, so only the worse codes fail.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(impl_->error());
  const char* name = archive_entry_pathname(e);
  // The first call gives null when the name cannot be converted to the current locale. If the
  // UTF-8 form is missing too, the entry gets an empty name.
  if (!name) name = archive_entry_pathname_utf8(e);
  entry.name = name ? name : "";
  entry.size = archive_entry_size(e);
  auto type = archive_entry_filetype(e);
  // Tested before the type, because a hard link can be typed as a regular file although its
  // content belongs to another entry.
  if (archive_entry_hardlink(e) != nullptr) entry.kind = TarEntry::Kind::Other;
  else if (type == AE_IFREG) entry.kind = TarEntry::Kind::Regular;
  else if (type == AE_IFDIR) entry.kind = TarEntry::Kind::Directory;
  else entry.kind = TarEntry::Kind::Other;
  return true;
}

Expected<uint64_t> TarReader::copyTo(int fd, const std::string& dest, uint64_t limit, const Ctx& ctx) {
  uint64_t copied = 0;
  for (unsigned round = 1;; ++round) {
    // Callers check between entries; inside one entry every 4 MiB will do.
    if (round % 16 == 0) {
      if (Error e = ctx.err()) return Fail(e);
    }
    size_t want = kChunk;
    // A limit of 0 means none. With 300 KiB and full reads, the rounds ask for 256 and then 44
    // KiB, and the third stops. Reaching the limit is no error; the rest of the entry stays
    // unread.
    if (limit > 0) {
      if (copied >= limit) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, limit - copied));
    }
    // A separate buffer from the callback's, which libarchive may still hold.
    std::vector<char>& chunk = impl_->dataBuffer;
    // Allocated at the first copy and kept for later entries, so a reader that only lists names
    // never pays for it.
    if (chunk.empty()) chunk.resize(kChunk);
    la_ssize_t got = archive_read_data(impl_->ar, chunk.data(), want);
    if (got < 0) return Fail(impl_->error());
    if (got == 0) break;
    TRY_STATUS(WriteAll(fd, std::string_view(chunk.data(), static_cast<size_t>(got)), dest));
    copied += static_cast<uint64_t>(got);
  }
  return copied;
}

Status TarReader::forEachChunk(const std::function<void(std::string_view)>& sink) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    la_ssize_t got = archive_read_data(impl_->ar, chunk.data(), chunk.size());
    if (got < 0) return Fail(impl_->error());
    if (got == 0) return {};
    // The view is valid only during the call, as the next round overwrites the chunk.
    sink(std::string_view(chunk.data(), static_cast<size_t>(got)));
  }
}

Expected<std::optional<uint64_t>> GzipMemberEnd(ByteSource& input) {
  z_stream zs{};
  // Adding 16 makes zlib accept only the gzip format, so other data ends in an empty optional, not
  // an error.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::optional<uint64_t>{};
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};
  // The output is only decoded to find the end, never kept.
  std::vector<unsigned char> in(64 * 1024), scratch(64 * 1024);
  uint64_t consumed = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0) {
      auto got = input.read(reinterpret_cast<char*>(in.data()), in.size());
      if (!got) return Fail(got.error());
      // The input stopped inside the member: rc is still Z_OK, so the answer below is empty,
      // whereas a failed read is an error.
      if (*got == 0) break;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(*got);
      consumed += *got;
    }
    zs.next_out = scratch.data();
    zs.avail_out = static_cast<uInt>(scratch.size());
    rc = inflate(&zs, Z_NO_FLUSH);
  }
  if (rc != Z_STREAM_END) return std::optional<uint64_t>{};
  // consumed counts whole reads, so the unused tail is taken off: 65536 bytes read with 65000 left
  // over put the end at 536. The source itself has already moved past that point.
  return std::optional<uint64_t>{consumed - zs.avail_in};
}


}  // namespace tessary::archive
