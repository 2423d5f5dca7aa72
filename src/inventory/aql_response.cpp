#include <string>

#include "inventory/jfrog.h"
#include "platform/utf8.h"

namespace tessary::inventory {
namespace {

// A strict JSON reader for the one shape of an AQL answer. A general parser
// builds every token of the answer (dates, checksums, sizes) as a string;
// at 100,000 hits that is most of the work, so this one walks the text once,
// validates all of it, and decodes only repo, path and name. A member of the
// wrong kind fails the answer, as a typed decoder would.
class AQLReader {
public:
  AQLReader(std::string_view text, std::vector<AQLResult>& hits) : s_(text), hits_(hits) {}

  // Empty on success, else why the answer was refused.
  std::string read() {
    ws();
    if (peek() == 'n') {  // null: an answer without results
      if (!literal("null")) return error_;
    } else if (peek() != '{') {
      mismatch("an AQL response");
      return error_;
    } else if (!members([&](const std::string& key) { return key == "results" ? results() : skipValue(0); })) {
      return error_;
    }
    ws();
    if (i_ != s_.size()) fail("invalid character after the top-level value");
    return error_;
  }

private:
  static constexpr int kMaxDepth = 512;

  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool syntax(const char* what) { return fail(std::string("parse error at offset ") + std::to_string(i_) + ": " + what); }

  // The value at hand cannot go `into` what the answer needs there; a value
  // that is no JSON at all is a syntax error instead.
  bool mismatch(const std::string& into) {
    char c = peek();
    if (i_ >= s_.size()) return syntax("unexpected end of input");
    bool valueStart = c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
                      (c >= '0' && c <= '9');
    if (!valueStart) return syntax("invalid value");
    return fail("cannot decode JSON " + kindAt() + " into " + into);
  }

  std::string kindAt() const {
    switch (peek()) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      case 'n': return "null";
      default: return "number";
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return syntax("invalid literal");
    i_ += word.size();
    return true;
  }

  // An object's members, each value handed to `value` with the key.
  template <class OnMember>
  bool members(OnMember&& value) {
    ++i_;  // '{'
    ws();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    std::string key;
    for (;;) {
      if (peek() != '"') return syntax("expected a member name");
      key.clear();
      if (!string(&key)) return false;
      ws();
      if (peek() != ':') return syntax("expected ':'");
      ++i_;
      ws();
      if (!value(key)) return false;
      ws();
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (peek() != ',') return syntax("expected ',' or '}'");
      ++i_;
      ws();
    }
  }

  // An array's elements, each handed to `element`.
  template <class OnElement>
  bool elements(OnElement&& element) {
    ++i_;  // '['
    ws();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      ws();
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (peek() != ',') return syntax("expected ',' or ']'");
      ++i_;
      ws();
    }
  }

  bool results() {
    if (peek() == 'n') return literal("null");
    if (peek() != '[') return mismatch("the \"results\" array");
    return elements([&] {
      hits_.emplace_back();  // a null element is a hit with nothing in it
      if (peek() == 'n') return literal("null");
      if (peek() != '{') return mismatch("an AQL result");
      return members([&](const std::string& key) { return hitMember(key); });
    });
  }

  bool hitMember(const std::string& key) {
    AQLResult& hit = hits_.back();
    std::string* field = key == "repo" ? &hit.Repo : key == "path" ? &hit.Path : key == "name" ? &hit.Name : nullptr;
    if (!field) return skipValue(1);
    if (peek() == 'n') return literal("null");
    if (peek() != '"') return mismatch("the text \"" + key + "\" of result " + std::to_string(hits_.size() - 1));
    field->clear();
    return string(field);
  }

  bool skipValue(int depth) {
    if (depth > kMaxDepth) return syntax("nesting too deep");
    switch (peek()) {
      case '{': return members([&](const std::string&) { return skipValue(depth + 1); });
      case '[': return elements([&] { return skipValue(depth + 1); });
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') ++i_;
    else if (!digits()) return syntax("invalid value");
    if (peek() == '.') {
      ++i_;
      if (!digits()) return syntax("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return syntax("invalid number");
    }
    return true;
  }

  bool hex4(uint32_t& v) {
    if (s_.size() - i_ < 4) return syntax("invalid \\u escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return syntax("invalid \\u escape");
    }
    return true;
  }

  // A string at '"'; its decoded text is appended to `out` when there is one.
  bool string(std::string* out) {
    ++i_;  // '"'
    for (;;) {
      size_t start = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      if (out) out->append(s_.substr(start, i_ - start));
      if (i_ >= s_.size()) return syntax("unterminated string");
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        --i_;  // point at the character itself
        return syntax("control character in string");
      }
      if (i_ >= s_.size()) return syntax("unterminated string");
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t back = i_;
            i_ += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else i_ = back;  // not a pair: the first half alone is replaced below
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          if (out) utf8::Append(*out, cp);
          continue;
        }
        default:
          --i_;
          return syntax("invalid escape in string");
      }
      if (out) *out += plain;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<AQLResult>& hits_;
  std::string error_;
};

}  // namespace

Expected<std::vector<AQLResult>> ParseAQLResponse(std::string_view body) {
  std::vector<AQLResult> hits;
  std::string error = AQLReader(body, hits).read();
  if (!error.empty()) return Fail(error);
  return hits;
}

}  // namespace tessary::inventory
