/*
 * Builds package URLs from coordinates or an image's identity, and gives an empty string when a
 * required part is missing. Coordinates with "==" are read as Python's, exactly three parts
 * between colons as Maven's. A nested result takes the same way, its location or path supplying
 * the archive's extension.
 */
#include "analyzer/package_url.h"

#include "platform/purl.h"
#include "platform/strings.h"

namespace tessary::analyzer {
namespace {

// The Java archive kind the Maven type names when it is not the default jar.
std::string mavenType(std::string_view where) {
  // Lowered first, so "App.WAR" gives "war"; "lib.jar" falls through to the empty type.
  std::string lower = strings::ToLower(where);
  if (strings::HasSuffix(lower, ".war")) return "war";
  if (strings::HasSuffix(lower, ".ear")) return "ear";
  return {};
}

// PyPI names compare without case, and "_" stands for "-".
std::string pypiName(std::string_view name) {
  std::string out = strings::ToLower(name);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace

std::string PackageURL(std::string_view where, std::string_view coordinates) {
  purl::PackageURL p;
  if (auto eq = coordinates.find("=="); eq != std::string_view::npos) {
    p.type = "pypi";
    p.name = pypiName(strings::TrimSpace(coordinates.substr(0, eq)));
    p.version = strings::TrimSpace(coordinates.substr(eq + 2));
    if (p.name.empty() || p.version.empty()) return {};
    return purl::ToString(p);
  }
  auto parts = strings::Split(coordinates, ":");
  // "g:a:1.0" passes; "g:a" and "g:a:jar:1.0" do not, since their parts could not be assigned with
  // certainty.
  if (parts.size() != 3) return {};
  for (const auto& part : parts)
    if (part.empty()) return {};
  p.type = "maven";
  p.namespaceSegments = {parts[0]};
  p.name = parts[1];
  p.version = parts[2];
  p.qualifiers = {{"type", mavenType(where)}};
  return purl::ToString(p);
}

std::string PackageURL(const ImageIdentity& image) {
  if (image.Repository.empty() || image.Digest.empty()) return {};
  purl::PackageURL p;
  p.type = "oci";
  // For "team/app" the name is "app"; the full path survives in repository_url.
  p.name = strings::BaseName(image.Repository);
  p.version = image.Digest;
  std::string repository = image.Registry.empty() ? image.Repository : image.Registry + "/" + image.Repository;
  p.qualifiers = {{"repository_url", repository}, {"tag", image.Tag}};
  return purl::ToString(p);
}

std::string PackageURL(const NestedResult& n) {
  if (n.Coordinates.empty()) return {};
  return PackageURL(n.Location.empty() ? n.Path : n.Location, n.Coordinates);
}

}  // namespace tessary::analyzer
