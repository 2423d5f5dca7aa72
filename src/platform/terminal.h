#pragma once
// Terminal facilities: is a descriptor an interactive terminal, and may colour
// escape sequences be written to standard output.

#include <cstdio>
#include <string>
#include <string_view>

namespace tessary::terminal {

bool IsTerminal(int fd);
bool IsTerminal(std::FILE* f);

// Decided once at start-up: standard output is a terminal, NO_COLOR is unset
// and TERM is not "dumb".
bool StdoutSupportsColor();

enum class Sgr { Bold = 1, Red = 31, Green = 32, Yellow = 33 };

// `text` wrapped in ESC[<code>m ... ESC[0m.
std::string Colorize(std::string_view text, Sgr code);

// A text safe to show on a terminal: control characters (ESC included) and
// invalid UTF-8 are replaced, so names taken from archives cannot drive the
// terminal. Printable UTF-8 stays as it is.
std::string Sanitize(std::string_view text);

// Like Sanitize, but line feeds stay (multi-line diagnostics).
std::string SanitizeLines(std::string_view text);

}  // namespace tessary::terminal
