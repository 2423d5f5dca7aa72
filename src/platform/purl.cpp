/*
 * Builds the text of a package URL by appending its parts in one fixed order, each behind its own
 * separator. Optional parts add neither text nor separator when they are empty.
 */
#include "platform/purl.h"

#include <algorithm>

#include "platform/strings.h"
#include "platform/uri.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::purl {
namespace {

// Where a colon is data (a digest's "sha256:"), readers take it as it is;
// "+" stays too, as versions carry it ("1.0+local").
constexpr std::string_view kKeepInVersion = ":+";
constexpr std::string_view kKeepInName = ":";

}  // namespace

std::string ToString(const PackageURL& p) {
  if (p.type.empty() || p.name.empty()) return {};
  std::string out = "pkg:" + strings::ToLower(p.type) + "/";
  for (const auto& segment : p.namespaceSegments)
    if (!segment.empty()) out += uri::PercentEncode(segment, kKeepInName) + "/";
  out += uri::PercentEncode(p.name, kKeepInName);
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  if (!p.version.empty()) out += "@" + uri::PercentEncode(p.version, kKeepInVersion);
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  auto qualifiers = p.qualifiers;
  qualifiers.erase(std::remove_if(qualifiers.begin(), qualifiers.end(), [](const auto& q) { return q.second.empty(); }),
                   qualifiers.end());
  // Keys are lowered before the sort because the order must hold for the text as written: "B" and
  // "a" would sort as "B", "a", but lowered first they come out as "a", "b".
  for (auto& q : qualifiers) q.first = strings::ToLower(q.first);
  std::sort(qualifiers.begin(), qualifiers.end());
  for (size_t i = 0; i < qualifiers.size(); ++i)
    out += (i == 0 ? "?" : "&") + qualifiers[i].first + "=" + uri::PercentEncode(qualifiers[i].second);
  if (!p.subpath.empty()) {
    // Empty, "." and ".." segments are dropped, so "/a/./b/" becomes "#a/b". A subpath of "../"
    // leaves nothing, and then no "#" is written either.
    std::string sub;
    for (const auto& segment : strings::Split(p.subpath, "/")) {
      if (segment.empty() || segment == "." || segment == "..") continue;
      TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
      sub += (sub.empty() ? "" : "/") + uri::PercentEncode(segment, kKeepInName);
      TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    }
    if (!sub.empty()) out += "#" + sub;
  }
  return out;
}

}  // namespace tessary::purl
