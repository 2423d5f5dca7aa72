#pragma once
// Whole-file reads and writes: bounded reads (a huge file where a small one
// is expected must not exhaust memory) and owner-only writes for secret or
// signature material.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary {

// What ReadFileLimited agrees to read.
enum class FileKinds {
  RegularOnly,  // refuse pipes and devices without waiting on them
  AnyReadable,  // also read pipes to their end (a secret passed by process substitution)
};

// The whole file, or an error when it cannot be read or holds more than
// `maxBytes`: "open <path>: <reason>", "read <path>: <reason>", "read
// <path>: file is larger than N bytes", and, for RegularOnly, "open <path>:
// not a regular file".
Expected<std::string> ReadFileLimited(const std::string& path, std::size_t maxBytes,
                                      FileKinds kinds = FileKinds::RegularOnly);

// Creates (or truncates) `path` with mode 0600 and writes `data` to it. A
// symbolic link at `path` is refused rather than followed.
Status WriteOwnerOnlyFile(const std::string& path, std::string_view data);

}  // namespace tessary
