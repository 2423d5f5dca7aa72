#include "platform/errno.h"

#include <cctype>
#include <cstring>

namespace tessary {
namespace {

// strerror shares one buffer between threads; strerror_r does not. The GNU
// form returns the text (possibly a constant, not the buffer), the XSI form
// fills the buffer and returns 0: the overloads accept either.
[[maybe_unused]] const char* chosenText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* chosenText(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  const char* raw = chosenText(::strerror_r(err, buf, sizeof buf), buf);
  std::string text = raw ? raw : "unknown error " + std::to_string(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error::Typed(SystemErrorInfo{std::string(op), path, err}, std::move(text));
}

}  // namespace tessary
