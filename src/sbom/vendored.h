#pragma once
// Copies of other packages kept inside a package ("vendored"): which
// directories hold them, which paths lie in them, and which packages might
// be the parent of a package at a given path.

#include <string>
#include <vector>

#include "platform/diagnostics.h"

namespace tessary::sbom {

// Names of directories that hold such copies ("_vendor", "third_party", ...), case-insensitive.
bool isVendorDirName(const std::string& name);
// True for a path holding "/_vendor/", "/_bundled/" or "/vendor/" (prints
// "Skipping vendored package: ..." when verbose).
bool shouldSkipVendoredPackage(const std::string& path, const Diagnostics& diagnostics);
// The path elements between the first "*site-packages*" element and the last
// element, without vendor directories and metadata directories.
std::vector<std::string> getPotentialParentPackages(const std::string& path);

}  // namespace tessary::sbom
