/*
 * Indexes a tar file by walking its headers and stepping over the data, then serves members in
 * place by offset. TarIndexBuilder fills the map under normalized names; find resolves links
 * within that map, and both readAll and open go through find. Reads use pread with explicit
 * offsets, so several streams can share one descriptor without disturbing each other's position.
 * Each stream holds the index, which owns the descriptor. The index is handed out as const once
 * built.
 */
#include "image/tar_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/errors.h"
#include "platform/errno.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace tessary::image {
namespace {

// Headers take one block of this size, and member data is padded to a multiple of it.
constexpr int64_t kBlock = 512;
// Bounds find, so links that point at each other end in "not found" instead of a loop.
constexpr int kMaxLinkHops = 16;

// Rounds up to whole blocks: 0 stays 0, 1 becomes 512 and 513 becomes 1024.
int64_t roundUp(int64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Reads exactly n bytes at `offset`; false at a short read (end of file).
Expected<bool> preadFull(int fd, char* buf, size_t n, int64_t offset, const std::string& path) {
  // pread may return fewer bytes than asked, so the loop goes on until n are in. With n = 0 it
  // returns true without reading, which is how empty members and extensions pass.
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (r < 0) {
      // A signal interrupted the call before it read anything; the same range is tried again.
      if (errno == EINTR) continue;
      return Fail(MakeError(ErrorKind::Other, SystemError("read", path, errno).message()));
    }
    if (r == 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Octal, or base-256 when the high bit of the first byte is set (GNU).
int64_t parseNumber(const char* p, size_t n, bool& ok) {
  // ok turns false on overflow or on a stray character after the octal digits. "0000644" gives
  // 6*64 + 4*8 + 4 = 420; a blank field gives 0 and stays ok.
  ok = true;
  auto first = static_cast<unsigned char>(p[0]);
  if (first & 0x80) {
    int64_t v = first & 0x3f;
    for (size_t i = 1; i < n; ++i) {
      // Tested before the shift, since v << 8 would no longer fit. The octal branch does the same
      // for its factor of 8.
      if (v > (INT64_MAX >> 8)) {
        ok = false;
        return 0;
      }
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (INT64_MAX >> 3)) {
      ok = false;
      return 0;
    }
    v = v * 8 + (p[i] - '0');
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) ok = false;
  return v;
}

// A field that fills its whole width has no terminating NUL, so the length is capped at n.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The sum covers all 512 header bytes as unsigned values, with the eight bytes of the checksum
// field itself (148 to 155) counted as spaces.
bool checksumOk(const char* h) {
  bool ok = false;
  int64_t want = parseNumber(h + 148, 8, ok);
  if (!ok) return false;
  int64_t sum = 0;
  for (int i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == want;
}

// "len key=value\n" records of a pax header; only path, linkpath and size matter here.
void parsePax(const std::string& data, std::string& path, std::string& link, int64_t& size) {
  // The length counts the whole record, including its own digits, the space and the newline. In
  // "12 path=a/b\n" the space is at 2, so the record text is 12 - 2 - 2 = 8 characters,
  // "path=a/b".
  size_t pos = 0;
  while (pos < data.size()) {
    auto sp = data.find(' ', pos);
    if (sp == std::string::npos) return;
    long len = std::strtol(data.c_str() + pos, nullptr, 10);
    // A length that is not positive or runs past the data ends the parsing; values already found
    // stay. This also guarantees that pos advances.
    if (len <= 0 || pos + static_cast<size_t>(len) > data.size()) return;
    std::string rec = data.substr(sp + 1, pos + static_cast<size_t>(len) - sp - 2);
    pos += static_cast<size_t>(len);
    auto eq = rec.find('=');
    if (eq == std::string::npos) continue;
    std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") path = value;
    else if (key == "linkpath") link = value;
    else if (key == "size") size = std::strtoll(value.c_str(), nullptr, 10);
  }
}

// Reads one member's range from the shared descriptor, keeping a position of its own. The context
// is checked at the start of each read.
class MemberStream final : public Stream {
public:
  MemberStream(std::shared_ptr<const TarIndex> index, int fd, int64_t offset, int64_t size, Ctx ctx)
      : index_(std::move(index)), fd_(fd), pos_(offset), end_(offset + size), ctx_(std::move(ctx)) {}

  Expected<size_t> read(char* buf, size_t n) override {
    if (auto err = ctx_.err()) return Fail(err);
    // Capped at the member's end, so the padding and the next header are not handed out; 0 left
    // means the end of the stream.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - pos_));
    if (want == 0) return 0;
    for (;;) {
      ssize_t r = ::pread(fd_, buf, want, static_cast<off_t>(pos_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(MakeError(ErrorKind::Other, SystemError("read", index_->path(), errno).message()));
      // The range was inside the file when it was indexed. Returning 0 here would pass a truncated
      // member off as complete.
      if (r == 0)
        return Fail(MakeError(ErrorKind::Other, "read " + index_->path() + ": unexpected EOF (the file shrank)"));
      pos_ += r;
      return static_cast<size_t>(r);
    }
  }

private:
  std::shared_ptr<const TarIndex> index_;  // keeps the descriptor open
  int fd_;
  int64_t pos_, end_;
  Ctx ctx_;
};

}  // namespace

struct TarIndexBuilder {
  static Expected<std::shared_ptr<const TarIndex>> build(const std::string& path) {
    // Uses new because the constructor is private: this struct is a friend, std::make_shared is
    // not.
    std::shared_ptr<TarIndex> idx(new TarIndex());
    idx->path_ = path;
    idx->fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!idx->fd_) return Fail(MakeError(ErrorKind::Other, SystemError("open", path, errno).message()));
    auto bad = [&](const std::string& why) { return Fail(MakeError(ErrorKind::Other, path + ": " + why)); };
    struct stat st {};
    if (::fstat(idx->fd_.get(), &st) != 0) return Fail(MakeError(ErrorKind::Other, SystemError("stat", path, errno).message()));
    // The walk depends on a known file size and on reads at arbitrary offsets, which a pipe does
    // not offer.
    if (!S_ISREG(st.st_mode)) return bad("not a regular file");
    const int64_t fileSize = st.st_size;

    char h[kBlock];
    int64_t offset = 0;
    // Values from extension headers, held until the member header they describe arrives.
    std::string longName, longLink, paxPath, paxLink;
    int64_t paxSize = -1;
    bool any = false;
    for (;;) {
      TRY_ASSIGN(bool full, preadFull(idx->fd_.get(), h, kBlock, offset, path));
      // The archive has to end with a zero block; running out of file before one is an error. A
      // file shorter than one block is not taken for a tar at all.
      if (!full) {
        if (!any) return bad("not a tar archive");
        return bad("tar header: unexpected EOF");
      }
      // Must come before the checksum test: a zero block sums to 8 * 32 = 256 against a stored 0
      // and would be rejected. The first one ends the walk.
      bool zero = std::all_of(h, h + kBlock, [](char c) { return c == 0; });
      if (zero) break;
      if (!checksumOk(h)) return bad(any ? "invalid tar header at offset " + std::to_string(offset) : "not a tar archive");
      any = true;
      bool ok = false;
      int64_t size = parseNumber(h + 124, 12, ok);
      if (!ok || size < 0) return bad("invalid size in tar header at offset " + std::to_string(offset));
      char type = h[156];
      int64_t data = offset + kBlock;

      if (type == 'L' || type == 'K' || type == 'x') {
        // Checked before the buffer is allocated, so a header cannot demand more than 1 MiB.
        if (size > (1 << 20)) return bad("oversized tar extension header");
        std::string ext(static_cast<size_t>(size), '\0');
        TRY_ASSIGN(bool got, preadFull(idx->fd_.get(), ext.data(), ext.size(), data, path));
        if (!got) return bad("tar extension header: unexpected EOF");
        if (type == 'L') longName = field(ext.data(), ext.size());
        else if (type == 'K') longLink = field(ext.data(), ext.size());
        else parsePax(ext, paxPath, paxLink, paxSize);
        // With size 600 the next header is at offset + 512 + 1024. No member is recorded for an
        // extension header.
        offset = data + roundUp(size);
        continue;
      }
      std::string name = field(h, 100);
      // The prefix is used only with the ustar magic: prefix "a/b" and name "c" make "a/b/c".
      if (std::memcmp(h + 257, "ustar", 5) == 0) {
        std::string prefix = field(h + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      std::string link = field(h + 157, 100);
      // The order sets the precedence: pax values override GNU long names, which override the
      // header's own fields.
      if (!longName.empty()) name = longName;
      if (!longLink.empty()) link = longLink;
      if (!paxPath.empty()) name = paxPath;
      if (!paxLink.empty()) link = paxLink;
      // Has to happen before the data size is worked out, because the position of the next header
      // depends on it.
      if (paxSize >= 0) size = paxSize;
      // Extensions apply to one member; left in place they would rename the following ones too.
      longName.clear(), longLink.clear(), paxPath.clear(), paxLink.clear();
      paxSize = -1;

      TarMember m;
      m.offset = data;
      m.size = size;
      switch (type) {
        case '0': case '\0': case '7': m.kind = TarMember::Kind::File; break;
        case '5': m.kind = TarMember::Kind::Directory; m.size = 0; break;
        case '2': m.kind = TarMember::Kind::Symlink; m.size = 0; m.linkTarget = link; break;
        case '1': m.kind = TarMember::Kind::Hardlink; m.size = 0; m.linkTarget = link; break;
        // Other types are indexed and their data is stepped over, but find does not return them.
        default: m.kind = TarMember::Kind::Other; break;
      }
      // Links and directories carry no data whatever size they state.
      int64_t dataSize = (type == '5' || type == '2' || type == '1') ? 0 : size;
      // Finds a truncated archive while indexing rather than at a later read.
      if (data + dataSize > fileSize) return bad("\"" + name + "\": unexpected EOF (the archive is cut short)");
      // When a name occurs twice, the later member replaces the earlier one.
      idx->members_[NormalizeMemberName(name)] = m;
      offset = data + roundUp(dataSize);
    }
    if (!any) return bad("not a tar archive");
    return std::shared_ptr<const TarIndex>(std::move(idx));
  }
};

// Used both when storing and when looking up, so the two agree on the key. A name with nothing
// left after its leading slashes becomes ".".
std::string NormalizeMemberName(const std::string& name) {
  std::string n = CleanPath(name);
  while (strings::HasPrefix(n, "/")) n = n.substr(1);
  return n.empty() ? "." : n;
}

Expected<std::shared_ptr<const TarIndex>> TarIndex::Open(const std::string& path) { return TarIndexBuilder::build(path); }

TarIndex::~TarIndex() = default;

// Each pass looks up one name, and a link replaces that name for the next pass. The result points
// into the index's map, so it is valid only while the index lives.
const TarMember* TarIndex::find(const std::string& name) const {
  std::string current = NormalizeMemberName(name);
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    auto it = members_.find(current);
    if (it == members_.end()) return nullptr;
    const TarMember& m = it->second;
    if (m.kind == TarMember::Kind::File) return &m;
    if (m.kind == TarMember::Kind::Symlink) {
      // Relative to the link's own directory; an absolute target is taken from the archive's root.
      std::string dir = current.find('/') == std::string::npos ? "" : current.substr(0, current.rfind('/'));
      // With the link "a/b/l" and target "../c", dir is "a/b" and the next name is "a/c".
      current = NormalizeMemberName(strings::HasPrefix(m.linkTarget, "/") ? m.linkTarget : JoinPath(dir, m.linkTarget));
      // A target above the archive's root cannot name a member.
      if (strings::HasPrefix(current, "../") || current == "..") return nullptr;
    } else if (m.kind == TarMember::Kind::Hardlink) {
      // A hard link states its target as a full member name, so the link's directory is not added.
      current = NormalizeMemberName(m.linkTarget);
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

Expected<std::string> TarIndex::readAll(const std::string& name, size_t limit) const {
  const TarMember* m = find(name);
  if (!m) return Fail(MakeError(ErrorKind::Other, path_ + ": no file \"" + name + "\" in the archive"));
  // Compared before the allocation, so the limit also bounds the memory used.
  if (m->size > static_cast<int64_t>(limit))
    return Fail(MakeError(ErrorKind::Other, path_ + ": \"" + name + "\" is larger than " + std::to_string(limit) + " bytes"));
  std::string data(static_cast<size_t>(m->size), '\0');
  TRY_ASSIGN(bool full, preadFull(fd_.get(), data.data(), data.size(), m->offset, path_));
  if (!full) return Fail(MakeError(ErrorKind::Other, path_ + ": \"" + name + "\": unexpected EOF"));
  return data;
}

// The name is resolved here, so a missing file fails at once and not at the first read.
Expected<std::unique_ptr<Stream>> TarIndex::open(const Ctx& ctx, const std::string& name) const {
  const TarMember* m = find(name);
  if (!m) return Fail(MakeError(ErrorKind::Other, path_ + ": no file \"" + name + "\" in the archive"));
  // The stream keeps this index, and so the descriptor, alive.
  return std::unique_ptr<Stream>(std::make_unique<MemberStream>(shared_from_this(), fd_.get(), m->offset, m->size, ctx));
}

}  // namespace tessary::image
