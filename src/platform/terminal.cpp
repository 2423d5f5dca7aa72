/*
 * Decides whether colour may be used and makes untrusted text fit to display. Both public
 * sanitizers share one filter, which first repairs the UTF-8 and then replaces control characters.
 * Colorize adds its escapes without filtering, so text has to be sanitized before it is coloured;
 * afterwards the escapes themselves would be replaced.
 */
#include "platform/terminal.h"

#include <unistd.h>

#include "platform/environment.h"
#include "platform/utf8.h"

namespace tessary::terminal {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }
bool IsTerminal(std::FILE* f) { return f && IsTerminal(::fileno(f)); }

bool StdoutSupportsColor() {
  // The first call settles the answer for the whole process. An empty NO_COLOR counts as unset.
  static const bool supported = [] {
    if (!environment::Get("NO_COLOR").empty()) return false;
    if (environment::Get("TERM") == "dumb") return false;
    return IsTerminal(STDOUT_FILENO);
  }();
  return supported;
}

std::string Colorize(std::string_view text, Sgr code) {
  std::string out = "\x1b[" + std::to_string(static_cast<int>(code)) + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

namespace {

std::string sanitize(std::string_view text, bool keepLineFeeds) {
  // Repairing first means a 0xC2 met below is a lead byte with its continuation byte after it, so
  // the pair can be judged together.
  std::string valid = utf8::Valid(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) {
      // Keep tab; show other controls as U+FFFD so layout and terminal state survive.
      if (c == '\t' || (keepLineFeeds && c == '\n')) out += static_cast<char>(c);
      else out += "\xEF\xBF\xBD";
      continue;
    }
    // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) also start escape sequences.
    if (c == 0xC2 && i + 1 < valid.size()) {
      unsigned char n = static_cast<unsigned char>(valid[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        out += "\xEF\xBF\xBD";
        // Skips the second byte too: C2 9B becomes one U+FFFD, while C2 A9 is copied unchanged.
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::string Sanitize(std::string_view text) { return sanitize(text, false); }
std::string SanitizeLines(std::string_view text) { return sanitize(text, true); }

}  // namespace tessary::terminal
