/*
 * Assembles ZIP, tar and gzip bytes in memory, so a test decides header fields one by one instead
 * of taking what an archive library would write. Both builders only queue entries as they are
 * added; build() is const and lays the bytes out in queue order, so it can be called again. For
 * ZIP it writes local records first and remembers their offsets, because the central directory and
 * end records that follow refer back to them. The gzip and APK helpers wrap finished tar strings,
 * and WriteBytes is the step that puts bytes on disk.
 */
#include "builders.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tessary::archivetest {
namespace {

// Low byte first, whatever the host's byte order. The wider writers build on this one, so put32 of
// 0x04034b50 emits 50 4b 03 04, the "PK" signature.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & 0xffffffff));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// Window bits of -15 give a bare deflate stream without zlib header or checksum, which is the form
// ZIP method 8 stores.
std::string deflateRaw(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound needs the initialised stream. Its worst-case size lets a single Z_FINISH call
  // complete, so anything but Z_STREAM_END is an error.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

ZipBuilder& ZipBuilder::add(const std::string& name, const std::string& data, uint16_t method) {
  ZipEntrySpec spec;
  spec.name = name;
  spec.data = data;
  spec.method = method;
  return addEntry(std::move(spec));
}

ZipBuilder& ZipBuilder::addDirectory(const std::string& name) {
  ZipEntrySpec spec;
  spec.name = name;
  spec.method = kStored;
  // Octal 040000 is the Unix directory type; the rest is the permissions.
  spec.mode = 040755;
  return addEntry(std::move(spec));
}

ZipBuilder& ZipBuilder::addSymlink(const std::string& name, const std::string& target) {
  ZipEntrySpec spec;
  spec.name = name;
  spec.data = target;
  spec.method = kStored;
  // Octal 0120000 is the Unix symlink type. The target path travels as the entry's data, stored
  // uncompressed.
  spec.mode = 0120777;
  return addEntry(std::move(spec));
}

// The position in the queue is the index that sharesDataOf refers to, so the order of calls
// matters to specs that use it.
ZipBuilder& ZipBuilder::addEntry(ZipEntrySpec spec) {
  entries_.push_back(std::move(spec));
  return *this;
}

// Two passes over the entries: local records with their data, then the central directory, followed
// by the end records. `written` carries offset, compressed size and CRC from the first pass to the
// second, under the same index as entries_.
std::string ZipBuilder::build(const ZipBuildOptions& options) const {
  struct Written {
    uint64_t offset = 0;
    uint64_t compressed = 0;
    uint32_t crc = 0;
  };
  std::string out;
  std::vector<Written> written(entries_.size());

  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    // These entries get no local record and their slot in `written` stays zero. An entry named by
    // sharesDataOf must therefore have a local record of its own.
    if (e.sharesDataOf || e.centralOnlyAt) continue;
    std::string payload = e.method == kDeflated ? deflateRaw(e.data) : e.data;
    Written w;
    w.offset = out.size();
    w.compressed = payload.size();
    w.crc = e.crc.value_or(crcOf(e.data));
    written[i] = w;

    // The narrower override wins. With 5 bytes of data, a declared size of 100 and a local size of
    // 7, this header says 7 and the central one says 100.
    uint64_t uncompressed = e.declaredUncompressedSize.value_or(e.data.size());
    if (e.localUncompressedSize) uncompressed = *e.localUncompressedSize;
    // 0xFFFFFFFF in a 32-bit field means "look in the ZIP64 extra field", so a size of exactly
    // that value must go there too.
    bool zip64 = e.zip64 || uncompressed > 0xFFFFFFFE;
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      // Two 8-byte values, uncompressed size first. The fixed header fields below have the
      // compressed size first.
      put16(extra, 16);
      put64(extra, uncompressed);
      put64(extra, payload.size());
    }
    put32(out, 0x04034b50);
    put16(out, zip64 ? 45 : 20);
    put16(out, e.flags);
    put16(out, e.method);
    // Fixed DOS time and date (0x21 is month 1, day 1 of 1980), so the clock never changes the
    // output.
    put16(out, 0);
    put16(out, 0x21);
    put32(out, w.crc);
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(payload.size()));
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(uncompressed));
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, static_cast<uint16_t>(extra.size()));
    out += e.name;
    out += extra;
    out += payload;
  }

  uint64_t directoryOffset = out.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    // A sharing entry repeats the other entry's offset, compressed size and CRC. Size, flags and
    // method come from `owner` as well, while name, mode and host stay its own.
    Written w = e.sharesDataOf ? written[*e.sharesDataOf] : written[i];
    const auto& owner = e.sharesDataOf ? entries_[*e.sharesDataOf] : e;
    // Size and CRC are worked out as if the data had been written, but only the given offset goes
    // into the archive.
    if (e.centralOnlyAt) {
      w.offset = *e.centralOnlyAt;
      w.compressed = (e.method == kDeflated ? deflateRaw(e.data) : e.data).size();
      w.crc = e.crc.value_or(crcOf(e.data));
    }
    uint64_t uncompressed = owner.declaredUncompressedSize.value_or(owner.data.size());
    if (e.centralUncompressedSize) uncompressed = *e.centralUncompressedSize;
    bool zip64 = e.zip64 || uncompressed > 0xFFFFFFFE;
    std::string name = e.centralName.value_or(e.name);
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      // Three 8-byte values here: the central record also moves its local header offset into the
      // extra field.
      put16(extra, 24);
      put64(extra, uncompressed);
      put64(extra, w.compressed);
      put64(extra, w.offset);
    }
    put32(out, 0x02014b50);
    put16(out, e.versionMadeBy);
    put16(out, zip64 ? 45 : 20);
    put16(out, owner.flags);
    put16(out, owner.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, w.crc);
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.compressed));
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(uncompressed));
    put16(out, static_cast<uint16_t>(name.size()));
    put16(out, static_cast<uint16_t>(extra.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // The high byte of versionMadeBy is the host system, 3 for Unix. Only then does the upper half
    // of the external attributes hold a mode: 0100644 becomes 0x81A40000.
    put32(out, (e.versionMadeBy >> 8) == 3 ? e.mode << 16 : 0);
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.offset));
    out += name;
    out += extra;
  }
  // Taken before any end record is appended, so it covers the central records alone.
  uint64_t directorySize = out.size() - directoryOffset;
  uint64_t count = options.declaredEntries.value_or(entries_.size());

  if (options.zip64EndRecord) {
    uint64_t end64 = out.size();
    put32(out, 0x06064b50);
    // The record's size without its signature and this field: 2+2+4+4 plus four 8-byte values is
    // 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directorySize);
    put64(out, directoryOffset);
    // The locator leads a reader from the classic end record back to the ZIP64 one at end64.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, end64);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // All-ones values in the classic record send the reader to the ZIP64 record for the real
  // numbers.
  uint16_t count16 = options.zip64EndRecord ? 0xFFFF : static_cast<uint16_t>(count);
  put16(out, count16);
  put16(out, count16);
  put32(out, options.zip64EndRecord ? 0xFFFFFFFF : static_cast<uint32_t>(directorySize));
  put32(out, options.zip64EndRecord ? 0xFFFFFFFF : static_cast<uint32_t>(directoryOffset));
  put16(out, 0);
  return out;
}

std::string ZipBuilder::write(const std::string& path, const ZipBuildOptions& options) const {
  WriteBytes(path, build(options));
  return path;
}

TarBuilder& TarBuilder::add(const std::string& name, const std::string& data, TarType type, const std::string& linkName) {
  items_.push_back({name, data, linkName, type});
  return *this;
}

TarBuilder& TarBuilder::addDirectory(const std::string& name) { return add(name, "", TarType::Directory); }

namespace {

// Builds one 512-byte ustar block. Numbers are zero-padded octal text, so size 5 becomes
// "00000000005". Names and links are cut at 100 bytes, the width of their fields.
std::string tarHeader(const std::string& name, size_t size, char type, const std::string& link) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", type == '5' ? 0755 : 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011zo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  // The checksum is summed with its own field read as eight spaces, so they must be in place
  // before the loop. Bytes are added as unsigned, which keeps non-ASCII names from lowering the
  // sum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// Fills up to the next 512-byte boundary and adds nothing when already on one: 700 bytes get 324
// zeros.
void pad(std::string& out) {
  if (out.size() % 512) out.append(512 - out.size() % 512, '\0');
}

}  // namespace

std::string TarBuilder::build(bool withEnd) const {
  std::string out;
  for (const auto& item : items_) {
    // The size counts the closing NUL. The regular header still follows, with the name cut to 100
    // bytes.
    if (item.name.size() > 100) {
      // GNU long name: a pseudo-entry whose data is the name.
      out += tarHeader("././@LongLink", item.name.size() + 1, 'L', "");
      out += item.name;
      out.push_back('\0');
      pad(out);
    }
    // Other types declare size 0 and their data is dropped, since a reader expects the next header
    // right after theirs.
    bool hasData = item.type == TarType::File;
    out += tarHeader(item.name, hasData ? item.data.size() : 0, static_cast<char>(item.type), item.link);
    if (hasData) {
      out += item.data;
      pad(out);
    }
  }
  if (withEnd) out.append(1024, '\0');
  return out;
}

// Adding 16 to the window bits selects the gzip wrapper. Each part gets a fresh stream, so even an
// empty part yields a complete member.
std::string Gzip(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string buf(deflateBound(&zs, part.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    zs.avail_in = static_cast<uInt>(part.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    buf.resize(zs.total_out);
    deflateEnd(&zs);
    out += buf;
  }
  return out;
}

// The first two tars lack end blocks, so the three members decompress to one continuous tar that
// ends after the data. An empty pkginfo drops only .PKGINFO; the control segment remains.
std::string BuildApk(const std::string& pkginfo, const TarBuilder& data) {
  TarBuilder signature;
  signature.add(".SIGN.RSA.packager.rsa.pub", "signature bytes");
  TarBuilder control;
  if (!pkginfo.empty()) control.add(".PKGINFO", pkginfo);
  control.add(".post-install", "#!/bin/sh\n");
  return Gzip(signature.build(false)) + Gzip(control.build(false)) + Gzip(data.build(true));
}

size_t CountGzipMagic(const std::string& bytes) {
  size_t n = 0;
  // Written as i + 1 < size() because size() - 1 would wrap around on an empty string.
  for (size_t i = 0; i + 1 < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) == 0x1f && static_cast<unsigned char>(bytes[i + 1]) == 0x8b) ++n;
  return n;
}

// Replaces an existing file. A failed open leaves the stream in a failed state, so the one check
// after writing covers both errors. The parent directory must already exist.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The class entry is just the class-file magic followed by the artifact name, so different
// artifacts get different class bytes.
std::string ExampleJar(const std::string& artifact) {
  return ZipBuilder()
      .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n")
      .add("META-INF/maven/org.example/" + artifact + "/pom.properties",
           "groupId=org.example\nartifactId=" + artifact + "\nversion=1.0\n")
      .add("org/example/" + artifact + ".class", std::string("\xca\xfe\xba\xbe", 4) + artifact)
      .build();
}

}  // namespace tessary::archivetest
