#pragma once
// UTF-8 helpers: names taken from archives may hold any bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::utf8 {

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the
// bytes there are not valid UTF-8. `cp` receives the code point.
size_t DecodeAt(std::string_view s, size_t i, uint32_t& cp);

// Appends the UTF-8 encoding of the code point `cp` to `out`.
void Append(std::string& out, uint32_t cp);

// `s` with every invalid byte replaced by U+FFFD (as Go's encoders do).
std::string Valid(std::string_view s);

// Longest prefix of `s` of at most `maxBytes` bytes that does not cut a
// multi-byte character.
std::string_view TruncateAtBoundary(std::string_view s, size_t maxBytes);

// Number of characters in `s`; each invalid byte counts as one (as Go's
// utf8.RuneCountInString).
size_t CharacterCount(std::string_view s);

}  // namespace tessary::utf8
