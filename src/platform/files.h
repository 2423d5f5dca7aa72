#pragma once
// File helpers: bounded whole-file reads (a huge file where a small one is
// expected must not exhaust memory) and owner-only writes for secret or
// signature material.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary {

// The whole file, or an error when it cannot be read or exceeds `maxBytes`.
Expected<std::string> ReadFileLimited(const std::string& path, std::size_t maxBytes);

// Creates (or truncates) `path` with mode 0600 and writes `data` to it.
Error WriteOwnerOnlyFile(const std::string& path, std::string_view data);

}  // namespace tessary
