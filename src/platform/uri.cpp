#include "platform/uri.h"

namespace tessary::uri {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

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

std::string FromPath(std::string_view path) {
  // A colon stays encoded: in the first segment of a relative reference it
  // would read as a scheme.
  std::string encoded = PercentEncode(path, "/");
  return !path.empty() && path.front() == '/' ? "file://" + encoded : encoded;
}

}  // namespace tessary::uri
