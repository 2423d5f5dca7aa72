#pragma once
// Package URLs ("pkg:type/namespace/name@version?qualifiers#subpath") in
// their canonical form: the type in lower case, each part percent-encoded,
// qualifiers sorted by key with empty ones left out.

#include <string>
#include <utility>
#include <vector>

namespace tessary::purl {

struct PackageURL {
  std::string type;                                        // "maven", "pypi", "oci"
  std::vector<std::string> namespaceSegments;              // encoded one by one, joined by "/"
  std::string name;
  std::string version;                                     // left out when empty
  std::vector<std::pair<std::string, std::string>> qualifiers;
  std::string subpath;                                     // "/"-separated, left out when empty
};

// The canonical text; empty when the type or the name is empty.
std::string ToString(const PackageURL& p);

}  // namespace tessary::purl
