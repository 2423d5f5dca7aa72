/*
 * Classifies paths by plain text, without touching the file system, to tell vendored copies from
 * the packages that contain them.
 */
#include "sbom/vendored.h"

#include <set>

#include "platform/strings.h"

namespace tessary::sbom {

bool isVendorDirName(const std::string& name) {
  static const std::set<std::string> kVendorDirs = {
      "_vendor", "_vendored", "vendor", "vendored", "third_party", "3rdparty", "thirdparty", "deps",
      "dependencies", "lib", "libs", "packages", "pkg", "external", "extern"};
  return kVendorDirs.count(strings::ToLower(name)) > 0;
}

// Markers include both slashes and match case exactly, so a relative path starting with "vendor/"
// is not skipped.
bool shouldSkipVendoredPackage(const std::string& path, const Diagnostics& diagnostics) {
  for (const char* marker : {"/_vendor/", "/_bundled/", "/vendor/"}) {
    if (strings::Contains(path, marker)) {
      diagnostics.verbosef("Skipping vendored package: {} (part of parent package)\n", path);
      return true;
    }
  }
  return false;
}

// For "/usr/lib/python3.12/site-packages/pip/_vendor/urllib3" the result is just "pip": "_vendor"
// is filtered out and the last element is the package itself. Without a site-packages element the
// result is empty.
std::vector<std::string> getPotentialParentPackages(const std::string& path) {
  auto parts = strings::Split(path, "/");
  size_t start = parts.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (strings::Contains(parts[i], "site-packages")) {
      start = i;
      break;
    }
  }
  std::vector<std::string> out;
  if (start == parts.size()) return out;
  for (size_t i = start + 1; i + 1 < parts.size(); ++i) {
    const auto& p = parts[i];
    if (p.empty() || isVendorDirName(p) || strings::HasSuffix(p, ".dist-info") || strings::HasSuffix(p, ".egg-info"))
      continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace tessary::sbom
