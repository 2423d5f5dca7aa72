#pragma once
// JSON documents read from artifacts: parsed without recursion and refused
// beyond a fixed depth, so a hostile document can neither exhaust the stack
// nor make later walks over it deep. Include from .cpp files only.

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace tessary::sbom {

// Nesting deeper than this fails the parse.
inline constexpr size_t kMaxJSONDepth = 256;

// The document with members in document order (a repeated name keeps its last
// value), or the parser's complaint.
Expected<nlohmann::ordered_json> parseBoundedJSON(std::string_view text);

}  // namespace tessary::sbom

namespace tessary::sbom {

// The whole file when it is a regular file (a link to one included) of at
// most `maxBytes`. Anything else is refused after a metadata query alone: a
// named pipe or a device is never opened. With `confinedTo` (an unpacked
// image), a file that resolves outside that directory is refused too.
Expected<std::string> readRegularFile(const std::string& path, size_t maxBytes, const std::string& confinedTo = {});

}  // namespace tessary::sbom
