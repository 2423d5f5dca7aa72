#pragma once
// File helpers of the verify layer: bounded whole-file reads (signature
// material is small; a huge file beside an artifact must not exhaust memory)
// and owner-only writes for decoded signature material.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary::verify {

// Largest bundle or certificate file read into memory. Real ones are a few
// kilobytes; anything bigger is treated as unreadable.
inline constexpr std::size_t kMaxSignatureMaterialBytes = 16u << 20;

// The whole file, or an error when it cannot be read or exceeds `maxBytes`.
Expected<std::string> ReadFileLimited(const std::string& path, std::size_t maxBytes);

// Creates (or truncates) `path` with mode 0600 and writes `data` to it.
Error WriteOwnerOnlyFile(const std::string& path, std::string_view data);

}  // namespace tessary::verify
