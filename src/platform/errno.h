#pragma once
// The one wording of operating-system failures: the C library's text for an
// errno value, starting in lower case like Go's ("no such file or directory"),
// because callers and users match these texts. Safe to call from any thread.

#include <cstdint>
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

// Running out of descriptors (EMFILE: the process's limit, ENFILE: the
// system's) is no fault of the file, pipe or connection at hand, and whoever
// met it may have handled it as that one's failure. Every errno text is made
// by ErrnoText, which counts these: a run that sees the count grow knows it
// lost something, wherever that was. The mark is the count so far; Since
// gives EMFILE or ENFILE when one was met after `mark`, else 0.
uint64_t DescriptorShortageMark();
int DescriptorShortageSince(uint64_t mark);

// The payload of a DescriptorShortageError.
struct DescriptorShortage {
  int code = 0;
};

// The failure that ends a run short of descriptors, naming the limit and how
// to raise it: "too many open files (the limit is 64: raise it with ulimit
// -n)", or for ENFILE the system's table being full.
Error DescriptorShortageError(int code);

// EMFILE or ENFILE when `err`'s chain holds a SystemErrorInfo of that code or
// a DescriptorShortage; 0 otherwise.
int DescriptorShortageIn(const Error& err);

}  // namespace tessary
