#pragma once
// Writers for the archives the tests feed to tessary. They produce ordinary
// files and, through their knobs, the hostile ones: entries that share data,
// headers that disagree, end records that lie, link entries, cut streams.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary::archivetest {

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

struct ZipEntrySpec {
  std::string name;
  std::string data;
  uint16_t method = kDeflated;
  uint16_t versionMadeBy = (3 << 8) | 20;  // Unix host
  uint32_t mode = 0100644;                 // Unix mode in the external attributes
  uint16_t flags = 0;

  // Hostile knobs.
  std::optional<std::string> centralName;           // the central directory names it differently
  std::optional<uint32_t> centralUncompressedSize;  // the central directory declares another size
  std::optional<uint32_t> localUncompressedSize;    // the local header declares another size
  std::optional<uint64_t> declaredUncompressedSize; // both headers declare this size (ZIP64 when above 32 bits)
  std::optional<uint32_t> crc;                      // a wrong CRC
  std::optional<size_t> sharesDataOf;               // no data of its own: points at that entry's local header
  std::optional<uint64_t> centralOnlyAt;            // no local record: the central record points at this offset
  bool zip64 = false;                               // sizes and offset only in the ZIP64 extra field
};

struct ZipBuildOptions {
  std::optional<uint64_t> declaredEntries;  // the end record claims this many entries
  bool zip64EndRecord = false;              // write ZIP64 end record and locator
};

class ZipBuilder {
public:
  ZipBuilder& add(const std::string& name, const std::string& data, uint16_t method = kDeflated);
  ZipBuilder& addDirectory(const std::string& name);
  ZipBuilder& addSymlink(const std::string& name, const std::string& target);
  ZipBuilder& addEntry(ZipEntrySpec spec);
  std::string build(const ZipBuildOptions& options = {}) const;
  // Builds into `path` and returns it.
  std::string write(const std::string& path, const ZipBuildOptions& options = {}) const;

private:
  std::vector<ZipEntrySpec> entries_;
};

enum class TarType : char { File = '0', HardLink = '1', Symlink = '2', CharDevice = '3', Directory = '5', Fifo = '6' };

class TarBuilder {
public:
  TarBuilder& add(const std::string& name, const std::string& data, TarType type = TarType::File,
                  const std::string& linkName = "");
  TarBuilder& addDirectory(const std::string& name);
  // withEnd: the two zero blocks that end an archive (APK fragments omit them).
  std::string build(bool withEnd = true) const;

private:
  struct Item {
    std::string name, data, link;
    TarType type;
  };
  std::vector<Item> items_;
};

// One gzip member per part, concatenated.
std::string Gzip(const std::vector<std::string>& parts);
inline std::string Gzip(const std::string& data) { return Gzip(std::vector<std::string>{data}); }

// An APK-like package: gzip segments for the signature, the control fragment
// (.PKGINFO with `pkginfo`, when not empty) and the data archive.
// A small JAR of org.example:<artifact>:1.0: a manifest, its pom.properties
// and one class.
std::string ExampleJar(const std::string& artifact);

std::string BuildApk(const std::string& pkginfo, const TarBuilder& data);

// Number of 0x1f 0x8b pairs in `bytes`.
size_t CountGzipMagic(const std::string& bytes);

void WriteBytes(const std::string& path, const std::string& bytes);

}  // namespace tessary::archivetest
