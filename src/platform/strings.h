#pragma once
// Small text helpers used across subsystems.

#include <string>
#include <string_view>
#include <vector>

namespace tessary::strings {

std::string ToLower(std::string_view s);
std::string TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view needle);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Each byte as two lower-case hex digits ("\x01\xab" -> "01ab").
std::string HexLower(std::string_view bytes);

// `text` with every byte that is neither an ASCII letter or digit nor in
// `safe` written as "%XX" (upper-case hex), as URL paths and queries want it.
std::string PercentEncode(std::string_view text, std::string_view safe);

// The last element of a slash-separated path ("." for empty), like Go's filepath.Base.
std::string BaseName(std::string_view path);

}  // namespace tessary::strings
