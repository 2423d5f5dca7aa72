#pragma once
// Facts of a Python wheel: its name and version from the PEP 427 file name
// and from the METADATA file inside the archive (read in place, never
// extracted).

#include <istream>
#include <string>

#include "platform/error.h"

namespace tessary::python {

// One Python distribution; written "name==version".
struct PythonPackageInfo {
  std::string Name;
  std::string Version;
  // The installed metadata it was read from ("six-1.16.0.egg-info"), when it
  // was read from an environment.
  std::string MetadataDir = {};
  std::string coordinates() const { return Name + "==" + Version; }
  bool operator==(const PythonPackageInfo&) const = default;
};

// A file name ending in ".whl" (with case) whose stem has at least five
// "-"-separated pieces.
bool isValidWheelFilename(const std::string& fileName);

// Name ("_" written "-") and version from the last element of `path` (a path
// or a URL); both empty when that element is not a wheel name. A third piece
// that is no python tag is a build tag and joins the version.
PythonPackageInfo extractPythonPackageInfo(const std::string& path);

// Name and version from the headers of a METADATA stream: "Name: " and
// "Version: " lines before the first empty line. Fails on a line longer than
// 64 KiB ("error reading METADATA: ...") or when either is missing.
Expected<PythonPackageInfo> parseMetadataFile(std::istream& in);

// The first "*.dist-info/METADATA" entry of the wheel, parsed.
Expected<PythonPackageInfo> extractPythonPackageInfoFromWheel(const std::string& path);

// The file name the wheel format gives this wheel, from its own METADATA
// (name, version) and WHEEL (Build, Tag lines): "demo_pkg-1.0-py3-none-any.whl".
// The name is normalised as the format writes it (lower case, each run of
// "-", "_" and "." one "_"); several tags are joined per part with ".".
Expected<std::string> wheelFileNameFromMetadata(const std::string& path);

}  // namespace tessary::python
