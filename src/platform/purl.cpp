#include "platform/purl.h"

#include <algorithm>

#include "platform/strings.h"

namespace tessary::purl {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Where a colon is data (a digest's "sha256:"), readers take it as it is;
// "+" stays too, as versions carry it ("1.0+local").
constexpr std::string_view kKeepInVersion = ":+";
constexpr std::string_view kKeepInName = ":";

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string ToString(const PackageURL& p) {
  if (p.type.empty() || p.name.empty()) return {};
  std::string out = "pkg:" + strings::ToLower(p.type) + "/";
  for (const auto& segment : p.namespaceSegments)
    if (!segment.empty()) out += PercentEncode(segment, kKeepInName) + "/";
  out += PercentEncode(p.name, kKeepInName);
  if (!p.version.empty()) out += "@" + PercentEncode(p.version, kKeepInVersion);
  auto qualifiers = p.qualifiers;
  qualifiers.erase(std::remove_if(qualifiers.begin(), qualifiers.end(), [](const auto& q) { return q.second.empty(); }),
                   qualifiers.end());
  for (auto& q : qualifiers) q.first = strings::ToLower(q.first);
  std::sort(qualifiers.begin(), qualifiers.end());
  for (size_t i = 0; i < qualifiers.size(); ++i)
    out += (i == 0 ? "?" : "&") + qualifiers[i].first + "=" + PercentEncode(qualifiers[i].second);
  if (!p.subpath.empty()) {
    std::string sub;
    for (const auto& segment : strings::Split(p.subpath, "/")) {
      if (segment.empty() || segment == "." || segment == "..") continue;
      sub += (sub.empty() ? "" : "/") + PercentEncode(segment, kKeepInName);
    }
    if (!sub.empty()) out += "#" + sub;
  }
  return out;
}

}  // namespace tessary::purl
