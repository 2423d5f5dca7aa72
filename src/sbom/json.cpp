/*
 * Parses JSON text into a tree with a nesting limit, and reads files after checking where they
 * lead and what type they are. nlohmann's SAX parser feeds DepthLimitedBuilder, which counts open
 * objects and arrays and passes the events on to the library's DOM builder. Failures of both
 * functions come back as Expected errors.
 */
#include "sbom/json.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/errno.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tessary::sbom {
namespace {

using Json = nlohmann::ordered_json;

// nlohmann's SAX parser keeps its own state stack; only building the tree
// could go deep. This handler builds it with nlohmann's DOM builder and stops
// the parse once the nesting passes the limit.
class DepthLimitedBuilder : public nlohmann::json_sax<Json> {
public:
  // False keeps the DOM builder from throwing on parse errors; this class records them itself in
  // parse_error.
  explicit DepthLimitedBuilder(Json& root) : dom_(root, false) {}

  bool null() override { return dom_.null(); }
  bool boolean(bool v) override { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
  bool string(string_t& v) override { return dom_.string(v); }
  bool binary(binary_t& v) override { return dom_.binary(v); }
  bool start_object(std::size_t n) override { return enter() && dom_.start_object(n); }
  bool key(string_t& v) override { return dom_.key(v); }
  bool end_object() override {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override { return enter() && dom_.start_array(n); }
  bool end_array() override {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    (void)position;
    return false;
  }

  const std::string& error() const { return error_; }

private:
  // Runs before the DOM builder sees the new container: 256 open levels pass, the 257th stops the
  // parse. The parser does not call parse_error when a handler returns false, so the message has
  // to be set here.
  bool enter() {
    if (++depth_ > kMaxJSONDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  std::string error_;
};

// Turns "[json.exception.parse_error.101] parse error at ..." into "parse error at ..."; text
// without the tag is returned unchanged.
std::string withoutTag(std::string what) {
  constexpr std::string_view tag = "[json.exception.";
  if (what.rfind(tag, 0) == 0) {
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

}  // namespace

Expected<nlohmann::ordered_json> parseBoundedJSON(std::string_view text) {
  Json root;
  DepthLimitedBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return Fail(withoutTag(e.what()));
  } catch (const std::bad_alloc&) {
    return Fail("document too large");
  }
  if (!ok) return Fail(builder.error().empty() ? std::string("invalid JSON") : withoutTag(builder.error()));
  return root;
}

Expected<std::string> readRegularFile(const std::string& path, size_t maxBytes, const std::string& confinedTo) {
  if (!confinedTo.empty() && !ResolvesWithin(path, confinedTo))
    return Fail(Error::New("open " + path + ": leads outside " + confinedTo));
  struct stat st {};
  // stat follows links, so the type checked is the target's. It comes before any open because
  // opening a named pipe for reading can block until a writer appears.
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + path + ": not a regular file"));
  return ReadFileLimited(path, maxBytes, FileKinds::RegularOnly);
}

}  // namespace tessary::sbom
