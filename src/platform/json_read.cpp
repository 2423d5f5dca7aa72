/*
 * Parses JSON text with nlohmann, turning its exceptions into Expected errors; the object variant
 * runs the plain parser first, then checks the result's kind.
 */
#include "platform/json_read.h"

#include <string>

namespace tessary {
namespace {

// nlohmann's messages start with "[json.exception.<kind>.<id>] "; the rest
// reads as a sentence of its own.
std::string withoutTag(std::string_view what) {
  constexpr std::string_view tag = "[json.exception.";
  if (what.substr(0, tag.size()) == tag) {
    // "[json.exception.parse_error.101] parse error" becomes "parse error"; a tag that never
    // closes leaves the text whole.
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

Expected<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(withoutTag(e.what()));
  }
}

Expected<nlohmann::json> ParseJSONObject(std::string_view text) {
  TRY_ASSIGN(nlohmann::json doc, ParseJSON(text));
  // Must come before the object check, which would reject null.
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) return Fail(std::string("cannot decode JSON ") + doc.type_name() + " into an object");
  return doc;
}

}  // namespace tessary
