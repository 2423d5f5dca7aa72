/*
 * Obtains a wheel's name and version either from the pieces of its file name or from the METADATA
 * headers inside the archive. The archive functions open the zip, pick an entry of the .dist-info
 * directory, read it up to the end of its headers and parse the lines. Rebuilding the standard
 * file name also reads the WHEEL entry for its build and tags. A file name that is not a wheel's
 * gives an empty record, while the archive functions report an error.
 */
#include "python/wheel.h"

#include <algorithm>
#include <sstream>

#include "archive/zip_archive.h"
#include "platform/strings.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::python {
namespace {

constexpr size_t kMaxMetadataLine = 64 * 1024;
// METADATA is a header block followed by the long description; only the
// headers are read, so a description of any size costs nothing, but the
// headers themselves are capped so a hostile entry cannot fill memory.
constexpr size_t kMaxMetadataHeaders = 4 * 1024 * 1024;

std::string lastPathElement(const std::string& path) {
  // Both kinds of slash separate. A path ending in one gives an empty name, which the wheel test
  // then rejects.
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Cuts the 4 characters of ".whl", so the name must already have passed the suffix test.
std::string stem(const std::string& fileName) { return fileName.substr(0, fileName.size() - 4); }

}  // namespace

bool isValidWheelFilename(const std::string& fileName) {
  if (fileName.size() < 4 || !strings::HasSuffix(fileName, ".whl")) return false;
  return strings::Split(stem(fileName), "-").size() >= 5;
}

PythonPackageInfo extractPythonPackageInfo(const std::string& path) {
  std::string name = lastPathElement(path);
  if (!isValidWheelFilename(name)) return {};
  // "demo_pkg-1.0-1-py3-none-any.whl" has "1" as its third piece, so the result is name "demo-pkg"
  // and version "1.0-1". Without the build tag the third piece is "py3" and the version stays
  // "1.0".
  auto pieces = strings::Split(stem(name), "-");
  PythonPackageInfo info;
  info.Name = pieces[0];
  for (char& c : info.Name)
    if (c == '_') c = '-';
  info.Version = pieces[1];
  if (!strings::HasPrefix(pieces[2], "cp") && !strings::HasPrefix(pieces[2], "py"))
    info.Version += "-" + pieces[2];
  return info;
}

Expected<PythonPackageInfo> parseMetadataFile(std::istream& in) {
  PythonPackageInfo info;
  std::string line;
  size_t consumed = 0;
  while (std::getline(in, line)) {
    if (line.size() > kMaxMetadataLine) return Fail("error reading METADATA: token too long");
    // The 1 stands for the newline that getline removed, so a long run of short lines is charged
    // in full.
    consumed += line.size() + 1;
    if (consumed > kMaxMetadataHeaders) return Fail("error reading METADATA: headers are too long");
    // This must come before the empty-line test, or the blank line of a CRLF file would not end
    // the headers.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (strings::HasPrefix(line, "Name: ")) info.Name = strings::TrimSpace(line.substr(6));
    else if (strings::HasPrefix(line, "Version: ")) info.Version = strings::TrimSpace(line.substr(9));
    // Stops as soon as both are known. Until then, a repeated header replaces the earlier value.
    if (!info.Name.empty() && !info.Version.empty()) break;
  }
  // getline ends the loop for end of input and for a failed read alike; bad() tells the failed
  // read apart.
  if (in.bad()) return Fail("error reading METADATA: read failed");
  if (info.Name.empty() || info.Version.empty()) return Fail("missing Name or Version in METADATA");
  return info;
}

namespace {

// The first entry of the wheel's .dist-info directory named `file`.
size_t distInfoEntry(const archive::ZipArchive& zip, std::string_view file) {
  // The first pass accepts exactly one "/", so "demo-1.0.dist-info/METADATA" is preferred to a
  // copy bundled deeper in the wheel even when that comes earlier. The second pass takes any
  // depth. A result equal to entries.size() means not found, and callers must test for it before
  // using the index.
  const auto& entries = zip.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& n = entries[i].name;
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    if (strings::Contains(n, ".dist-info/") && strings::HasSuffix(n, "/" + std::string(file)) &&
        std::count(n.begin(), n.end(), '/') == 1)
      return i;
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  }
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  for (size_t i = 0; i < entries.size(); ++i)
    if (strings::Contains(entries[i].name, ".dist-info/") && strings::HasSuffix(entries[i].name, "/" + std::string(file)))
      return i;
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  return entries.size();
}

// Up to the end of its headers (the first empty line), at most kMaxMetadataHeaders.
Expected<std::string> headersOf(archive::ZipArchive& zip, size_t index, const char* what) {
  auto reader = zip.openEntry(index);
  if (!reader) return Fail(Error::Wrap(reader.error(), std::string("failed to open ") + what + " file"));
  std::string data;
  char buf[16384];
  for (;;) {
    auto n = (*reader)->read(buf, sizeof buf);
    if (!n) return Fail(Error::Wrap(n.error(), std::string("error reading ") + what));
    if (*n == 0) break;
    data.append(buf, *n);
    // The search covers all data so far, so a blank line split between two reads is still found.
    // The last read may bring in text after the headers; the parsers stop at the empty line
    // themselves.
    if (data.find("\n\n") != std::string::npos || data.find("\r\n\r\n") != std::string::npos) break;
    if (data.size() > kMaxMetadataHeaders) break;
  }
  (void)(*reader)->close();
  return data;
}

Expected<PythonPackageInfo> metadataOf(archive::ZipArchive& zip) {
  size_t index = distInfoEntry(zip, "METADATA");
  if (index == zip.entries().size()) return Fail("no METADATA file found in wheel");
  TRY_ASSIGN(std::string data, headersOf(zip, index, "METADATA"));
  std::istringstream in(data);
  return parseMetadataFile(in);
}

}  // namespace

Expected<PythonPackageInfo> extractPythonPackageInfoFromWheel(const std::string& path) {
  auto zip = archive::ZipArchive::Open(path);
  if (!zip) return Fail(Error::Wrap(zip.error(), "failed to open wheel file"));
  return metadataOf(**zip);
}

Expected<std::string> wheelFileNameFromMetadata(const std::string& path) {
  auto zip = archive::ZipArchive::Open(path);
  if (!zip) return Fail(Error::Wrap(zip.error(), "failed to open wheel file"));
  TRY_ASSIGN(PythonPackageInfo info, metadataOf(**zip));
  size_t index = distInfoEntry(**zip, "WHEEL");
  if (index == (*zip)->entries().size()) return Fail("no WHEEL file found in wheel");
  TRY_ASSIGN(std::string data, headersOf(**zip, index, "WHEEL"));
  std::vector<std::string> parts[3];  // python, abi, platform tags, in order, once each
  std::string build;
  for (auto line : strings::Split(data, "\n")) {
    line = strings::TrimSpace(line);
    if (line.empty()) break;
    if (strings::HasPrefix(line, "Build:")) build = strings::TrimSpace(line.substr(6));
    if (!strings::HasPrefix(line, "Tag:")) continue;
    // A tag such as "py3-none-any" must split into exactly python, abi and platform; other lines
    // are ignored.
    auto tag = strings::Split(strings::TrimSpace(line.substr(4)), "-");
    if (tag.size() != 3) continue;
    // "py2-none-any" and "py3-none-any" give the lists py2 and py3, none, any, which are later
    // joined to "py2.py3-none-any".
    for (int k = 0; k < 3; ++k)
      if (std::find(parts[k].begin(), parts[k].end(), tag[k]) == parts[k].end()) parts[k].push_back(tag[k]);
  }
  // An accepted tag adds to all three lists the first time, so an empty python list means that no
  // tag was accepted.
  if (parts[0].empty()) return Fail("no Tag in the wheel's WHEEL file");
  std::string name;
  for (char c : strings::ToLower(info.Name)) {
    bool separator = c == '-' || c == '_' || c == '.';
    // Drops the later characters of a separator run: "My.-Pkg" becomes "my_pkg".
    if (separator && !name.empty() && name.back() == '_') continue;
    name += separator ? '_' : c;
  }
  std::string version = info.Version;
  // A "-" left in the version would read as a boundary between pieces, so "1.0-1" is written
  // "1.0_1".
  std::replace(version.begin(), version.end(), '-', '_');
  std::string out = name + "-" + version;
  if (!build.empty()) out += "-" + build;
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  for (const auto& p : parts) out += "-" + strings::Join(p, ".");
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  return out + ".whl";
}

}  // namespace tessary::python
