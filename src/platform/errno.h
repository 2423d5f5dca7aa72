#pragma once
// The one wording of operating-system failures: the C library's text for an
// errno value, starting in lower case like Go's ("no such file or directory"),
// because callers and users match these texts. Safe to call from any thread.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary {

// The text for an errno value, first letter in lower case.
std::string ErrnoText(int err);

// The payload of a SystemError, for callers that decide on the kind of
// failure (ENOENT, EISDIR) instead of its text.
struct SystemErrorInfo {
  std::string op;
  std::string path;
  int code = 0;
};

// "<op> <path>: <errno text>", carrying a SystemErrorInfo.
Error SystemError(std::string_view op, const std::string& path, int err);

}  // namespace tessary
