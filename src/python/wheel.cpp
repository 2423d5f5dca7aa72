/*
 * A wheel's name and version are obtained here in two independent ways: by splitting its file
 * name, which needs no file access, or by reading the METADATA entry inside the archive. The
 * archive route finds the entry, buffers it until the headers end or a size cap is passed, and
 * gives the buffer to the stream parser. The file name route reports a bad name as an empty
 * record, whereas the metadata route returns an error.
 */
#include "python/wheel.h"

#include <sstream>

#include "archive/zip_archive.h"
#include "platform/strings.h"

namespace tessary::python {
namespace {

constexpr size_t kMaxMetadataLine = 64 * 1024;
// METADATA is a header block followed by the long description; only the
// headers are read, so a description of any size costs nothing, but the
// headers themselves are capped so a hostile entry cannot fill memory.
constexpr size_t kMaxMetadataHeaders = 4 * 1024 * 1024;

// Both separators count, so Windows paths work on any platform. A path ending in a separator
// yields an empty name, which is then rejected as a wheel name.
std::string lastPathElement(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Needs a name of at least four characters; callers check the ".whl" ending first.
std::string stem(const std::string& fileName) { return fileName.substr(0, fileName.size() - 4); }

}  // namespace

bool isValidWheelFilename(const std::string& fileName) {
  if (fileName.size() < 4 || !strings::HasSuffix(fileName, ".whl")) return false;
  return strings::Split(stem(fileName), "-").size() >= 5;
}

PythonPackageInfo extractPythonPackageInfo(const std::string& path) {
  std::string name = lastPathElement(path);
  if (!isValidWheelFilename(name)) return {};
  auto pieces = strings::Split(stem(name), "-");
  PythonPackageInfo info;
  info.Name = pieces[0];
  for (char& c : info.Name)
    if (c == '_') c = '-';
  info.Version = pieces[1];
  // "demo-1.0-1-py3-none-any.whl" has "1" as its third piece and gets version "1.0-1", while
  // "my_pkg-1.0-py3-none-any.whl" gives "my-pkg" and "1.0".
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
    // The extra 1 stands for the newline that getline removed.
    consumed += line.size() + 1;
    if (consumed > kMaxMetadataHeaders) return Fail("error reading METADATA: headers are too long");
    // getline strips only "\n". Without this, the empty line of a CRLF file would hold "\r" and
    // the headers would not end there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // The match is on the start of the line, so "Metadata-Version: 2.1" is not taken for the
    // version.
    if (strings::HasPrefix(line, "Name: ")) info.Name = strings::TrimSpace(line.substr(6));
    else if (strings::HasPrefix(line, "Version: ")) info.Version = strings::TrimSpace(line.substr(9));
    if (!info.Name.empty() && !info.Version.empty()) break;
  }
  // Reaching the end of the stream is normal and leaves bad() false; only a real read error sets
  // it.
  if (in.bad()) return Fail("error reading METADATA: read failed");
  if (info.Name.empty() || info.Version.empty()) return Fail("missing Name or Version in METADATA");
  return info;
}

Expected<PythonPackageInfo> extractPythonPackageInfoFromWheel(const std::string& path) {
  auto zip = archive::ZipArchive::Open(path);
  if (!zip) return Fail(Error::Wrap(zip.error(), "failed to open wheel file"));
  const auto& entries = (*zip)->entries();
  // The entry count is no valid index, so it serves as the "not found" mark.
  size_t index = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& n = entries[i].name;
    if (strings::Contains(n, ".dist-info/") && strings::HasSuffix(n, "/METADATA")) {
      index = i;
      break;
    }
  }
  if (index == entries.size()) return Fail("no METADATA file found in wheel");
  auto reader = (*zip)->openEntry(index);
  if (!reader) return Fail(Error::Wrap(reader.error(), "failed to open METADATA file"));

  // Read only as far as the headers can reach: the first empty line ends
  // them, and parseMetadataFile stops there too.
  std::string data;
  char buf[16384];
  for (;;) {
    auto n = (*reader)->read(buf, sizeof buf);
    if (!n) return Fail(Error::Wrap(n.error(), "error reading METADATA"));
    if (*n == 0) break;
    data.append(buf, *n);
    // The whole buffer is searched, not just the new chunk, because the empty line may be split
    // between two reads.
    if (data.find("\n\n") != std::string::npos || data.find("\r\n\r\n") != std::string::npos) break;
    // The buffer passes the cap by at most one chunk, and the parser applies its own header limit
    // to what was gathered.
    if (data.size() > kMaxMetadataHeaders) break;
  }
  (void)(*reader)->close();
  std::istringstream in(data);
  return parseMetadataFile(in);
}

}  // namespace tessary::python
