#pragma once
// Reading JSON that comes from outside (files, answers of other programs):
// one parser call, its exceptions turned into errors worded as sentences.
// This header pulls in nlohmann's, which is heavy: include it from the .cpp
// files that read JSON, never from another header.

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace tessary {

// The document, or the parser's complaint without its exception tag
// ("parse error at line 1, column 3: syntax error while parsing ...").
Expected<nlohmann::json> ParseJSON(std::string_view text);

// Like ParseJSON, for a document that must be an object, as a map decoder
// reads it: null is an object without members; any other kind fails with
// "cannot decode JSON <kind> into an object".
Expected<nlohmann::json> ParseJSONObject(std::string_view text);

}  // namespace tessary
