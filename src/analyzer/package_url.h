#pragma once
// Package URLs of what the analyses found: Maven coordinates and Python
// packages by their coordinates (and, for Java, the archive's extension),
// container images by their reference and digest.

#include <string>
#include <string_view>

#include "analyzer/result.h"

namespace tessary::analyzer {

// "pkg:maven/group/artifact@version" (with "?type=war" or "?type=ear" when
// `where`, the item's name or location, ends so), or "pkg:pypi/name@version"
// for "name==version"; empty for anything else or incomplete coordinates.
std::string PackageURL(std::string_view where, std::string_view coordinates);

// "pkg:oci/name@digest?repository_url=registry/repository&tag=…"; empty when
// the image was not given by reference or its digest is unknown.
std::string PackageURL(const ImageIdentity& image);

// The package URL of a nested item: by its location, else its path.
std::string PackageURL(const NestedResult& n);

}  // namespace tessary::analyzer
