/*
 * Builds ordered value trees and writes them as JSON or YAML text. The string-returning calls and
 * the streaming ones share the same document writers, which recurse over the tree and append to
 * one Output; the difference is whether that Output has a sink to drain into. After each element
 * the writers ask boundary() whether to go on, and a false result travels up through forEach to
 * end the walk at each level. JSON strings are escaped as they are scanned, while YAML strings are
 * first analysed to choose between plain, single-quoted, literal and double-quoted style.
 */
#include "platform/document.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include <re2/re2.h>

#include "platform/utf8.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::doc {

Value Value::Bool(bool b) {
  Value v(Kind::Bool);
  v.bool_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v(Kind::Int);
  v.int_ = i;
  return v;
}
Value Value::Number(double d) {
  Value v(Kind::Double);
  v.double_ = d;
  return v;
}
Value Value::String(std::string s) {
  Value v(Kind::String);
  v.text_ = std::move(s);
  return v;
}
Value Value::Array() { return Value(Kind::Array); }
Value Value::Object() { return Value(Kind::Object); }
// A set make_ is what marks an array as generated: size() and forEach then use count_ and ignore
// items_. The function sits behind a shared_ptr, so copies of the Value share it.
Value Value::Generated(size_t count, std::function<Value(size_t)> make) {
  Value v(Kind::Array);
  v.count_ = count;
  v.make_ = std::make_shared<const std::function<Value(size_t)>>(std::move(make));
  return v;
}

// keys_ and items_ must grow together, since the writers pair them by index. Duplicate keys are
// not looked for: both members are written.
Value& Value::add(std::string key, Value v) {
  keys_.push_back(std::move(key));
  items_.push_back(std::move(v));
  return *this;
}

// For plain arrays only. On an object it would leave an item without a key, and a generated array
// would never show the element.
Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

namespace {

std::string shortest(double d, std::chars_format fmt) {
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  char buf[400];  // fixed form of the largest double fits in ~310 digits
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  return std::string(buf, r.ptr);
}

// The text being written, handed to the sink (when there is one) between
// elements once it has grown past a chunk.
struct Output {
  // A threshold, not a limit: it is tested between elements, so one long string can take the text
  // well past it.
  static constexpr size_t kChunk = 64 * 1024;
  std::string text;
  Writer* sink = nullptr;
  Error error;

  // False once the sink has failed: the rest is not worth making.
  bool boundary() {
    // Without a sink nothing is flushed and no error can arise, so the text simply grows and the
    // answer stays true.
    if (sink && text.size() >= kChunk) flush();
    return !error;
  }
  // Needs a sink once there is text; boundary() tests for one and streamTo sets one. After a
  // failure the text is still cleared, so whatever the unwinding writers append is dropped rather
  // than sent.
  void flush() {
    if (!error && !text.empty())
      if (auto written = sink->write(text); !written) error = written.error();
    text.clear();
  }
};

// ---- JSON ----

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  AppendJSONStringContents(out, s);
  out += '"';
}

void AppendJSONStringContents(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Escaped so a report embedded in HTML cannot open a tag or entity.
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8::DecodeAt(s, i, cp);
    // Only the one offending byte is skipped, so decoding picks up again at the next byte and each
    // undecodable byte gets its own replacement.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators end lines in JavaScript sources.
    if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, n));
    i += n;
  }
}

namespace {

// `depth` is the nesting level of `v` itself: its children go on lines indented by depth + 1
// levels, its closing bracket by depth. The caller has already written whatever precedes the value
// on its line.
void writeJSON(Output& o, const Value& v, int depth) {
  std::string& out = o.text;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Bool: out += v.boolean() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.integer()); return;
    case Value::Kind::Double: out += JSONNumber(v.number()); return;
    case Value::Kind::String: AppendJSONString(out, v.text()); return;
    case Value::Kind::Array:
    case Value::Kind::Object: {
      bool object = v.kind() == Value::Kind::Object;
      size_t count = v.size();
      out += object ? '{' : '[';
      v.forEach([&](size_t i, const Value& item) {
        newline(depth + 1);
        if (object) {
          AppendJSONString(out, v.keys()[i]);
          out += ": ";
        }
        writeJSON(o, item, depth + 1);
        // The comma depends on knowing the count in advance, which size() supplies for generated
        // arrays too.
        if (i + 1 < count) out += ',';
        return o.boundary();
      });
      // An empty container gets no line break, so it comes out as {} or [].
      if (count != 0) newline(depth);
      out += object ? '}' : ']';
      return;
    }
  }
}

// ---- YAML ----

// Characters a YAML emitter may write unescaped (libyaml's printable set, as
// yaml.v3 uses it: no characters beyond the BMP). The line and paragraph
// separators are left out on purpose so they are always escaped: YAML 1.1
// readers would take them as line breaks.
bool yamlPrintable(uint32_t cp) {
  if (cp == 0x2028 || cp == 0x2029) return false;
  // Tab, NEL (0x85) and the byte order mark fall outside these ranges, so analyze() marks a text
  // holding one as special and it ends up double quoted.
  return cp == 0x0A || (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF);
}

std::vector<uint32_t> codePoints(std::string_view s) {
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0xFFFD;
    size_t n = utf8::DecodeAt(s, i, cp);
    cps.push_back(n ? cp : 0xFFFD);
    // Moves on by at least one byte, so the loop ends even on undecodable input.
    i += n ? n : 1;
  }
  return cps;
}

// Would yaml.v3 read this text, written plain, as something other than a
// string (null, bool, number, timestamp, merge key)? Errs on the side of yes.
bool resolvesAsNonString(const std::string& s) {
  static const std::set<std::string, std::less<>> words = {
      "",     "~",     "null",   "Null",   "NULL",   "true",   "True",  "TRUE",  "false", "False",
      "FALSE", "y",    "Y",      "yes",    "Yes",    "YES",    "on",    "On",    "ON",    "n",
      "N",    "no",    "No",     "NO",     "off",    "Off",    "OFF",   ".inf",  ".Inf",  ".INF",
      "+.inf", "+.Inf", "+.INF", "-.inf",  "-.Inf",  "-.INF",  ".nan",  ".NaN",  ".NAN",  "<<"};
  if (words.count(s)) return true;
  char c = s[0];
  // The patterns below can match only texts that begin with a digit, a sign or a dot; other texts
  // skip the regular expressions.
  if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  // Bytes, not UTF-8: the texts may hold anything, and only ASCII matters here.
  static const RE2::Options latin1 = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  static const RE2 intRe("[-+]?(0[xX][0-9a-fA-F]+|0[bB][01]+|0[oO][0-7]+|[0-9]+)", latin1);
  static const RE2 floatRe("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?", latin1);
  static const RE2 base60Re("[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?", latin1);
  static const RE2 dateRe("[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ][^\\r\\n]*)?", latin1);
  // Numbers may contain underscores, so those are removed first: 1_000 is tested as 1000 and
  // matches intRe. The base-60 and date patterns look at the original text; 12:30 matches the
  // former and is therefore quoted.
  std::string plain;
  for (char ch : s)
    if (ch != '_') plain += ch;
  return RE2::FullMatch(plain, intRe) || RE2::FullMatch(plain, floatRe) || RE2::FullMatch(s, base60Re) ||
         RE2::FullMatch(s, dateRe);
}

// Which styles can carry a text unchanged. Double quotes are not listed because they can hold any
// text and serve as the fallback.
struct ScalarAnalysis {
  bool plainAllowed = true;
  bool singleQuotedAllowed = true;
  bool literalAllowed = true;
};

// libyaml's scalar analysis for the block context.
ScalarAnalysis analyze(const std::string& s, const std::vector<uint32_t>& cps) {
  ScalarAnalysis a;
  // appendLiteral reads the first and last code point, so a text without any must not reach it.
  if (cps.empty()) return {true, true, false};
  bool indicators = s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, previousSpace = false, previousBreak = false;
  bool lineBreaks = false, special = false, precededByWhitespace = true;
  // The end of the text counts as blank, so a final colon, as in "a:", is treated like one before
  // a space.
  auto blankOrEnd = [&](size_t k) { return k >= cps.size() || cps[k] == ' ' || cps[k] == '\t' || cps[k] == '\n'; };
  for (size_t i = 0; i < cps.size(); ++i) {
    uint32_t c = cps[i];
    bool first = i == 0, last = i + 1 == cps.size();
    bool followedByWhitespace = blankOrEnd(i + 1);
    if (first) {
      // The range test comes before the cast, which would otherwise fold larger code points onto
      // ASCII: U+0123 would become 0x23, a '#'.
      if (c < 0x80 && std::string_view("#,[]{}&*!|>'\"%@`").find(static_cast<char>(c)) != std::string_view::npos)
        indicators = true;
      if ((c == '?' || c == ':' || c == '-') && followedByWhitespace) indicators = true;
    } else {
      // Inside a text only the combination matters: "a: b" would read as a key and "a #b" as a
      // comment, while "a:b" and "a#b" may stay plain.
      if (c == ':' && followedByWhitespace) indicators = true;
      if (c == '#' && precededByWhitespace) indicators = true;
    }
    if (!yamlPrintable(c)) special = true;
    if (c == ' ') {
      leadingSpace |= first;
      trailingSpace |= last;
      // breakSpace is a space right after a line feed, spaceBreak a space right before one. The
      // first still permits a literal block, so indented multi-line text stays readable; the
      // second leaves only double quotes.
      breakSpace |= previousBreak;
      previousSpace = true, previousBreak = false;
    } else if (c == '\n') {
      lineBreaks = true;
      leadingBreak |= first;
      trailingBreak |= last;
      spaceBreak |= previousSpace;
      previousSpace = false, previousBreak = true;
    } else {
      previousSpace = previousBreak = false;
    }
    precededByWhitespace = c == ' ' || c == '\t' || c == '\n';
  }
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak || lineBreaks || indicators)
    a.plainAllowed = false;
  if (trailingSpace) a.literalAllowed = false;
  if (breakSpace) a.plainAllowed = a.singleQuotedAllowed = false;
  if (spaceBreak || special) a.plainAllowed = a.singleQuotedAllowed = a.literalAllowed = false;
  return a;
}

// yaml.v3's escapes, except that NEL is written "\x85" rather than "\N":
// the same character, and one that yaml-cpp decodes correctly.
void appendDoubleQuoted(std::string& out, const std::vector<uint32_t>& cps) {
  static const char* hex = "0123456789ABCDEF";
  out += '"';
  for (uint32_t c : cps) {
    // The line feed counts as printable for the analysis but has to be escaped here, as do the
    // quote and the backslash.
    if (yamlPrintable(c) && c != '\n' && c != '"' && c != '\\') {
      utf8::Append(out, c);
      continue;
    }
    out += '\\';
    switch (c) {
      case 0x00: out += '0'; break;
      case 0x07: out += 'a'; break;
      case 0x08: out += 'b'; break;
      case 0x09: out += 't'; break;
      case 0x0A: out += 'n'; break;
      case 0x0B: out += 'v'; break;
      case 0x0C: out += 'f'; break;
      case 0x0D: out += 'r'; break;
      case 0x1B: out += 'e'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 0x2028: out += 'L'; break;
      case 0x2029: out += 'P'; break;
      default: {
        int width = c <= 0xFF ? 2 : c <= 0xFFFF ? 4 : 8;
        out += width == 2 ? 'x' : width == 4 ? 'u' : 'U';
        for (int k = width - 1; k >= 0; --k) out += hex[(c >> (k * 4)) & 0xF];
      }
    }
  }
  out += '"';
}

// A literal block ("|") keeps multi-line texts readable; the hints say how
// its indentation and trailing line feeds are to be read back.
void appendLiteral(std::string& out, const std::vector<uint32_t>& cps, int indent) {
  out += '|';
  // A reader infers the indentation from the first line, which fails when that line starts with a
  // space or is empty, so the width is stated.
  if (cps.front() == ' ' || cps.front() == '\n') out += '2';
  // No final line feed needs '-', exactly one needs no sign, and more need '+': "a\nb" gives |-,
  // "a\nb\n" gives | and "a\n\n" gives |+. A text that is a single line feed also takes '+'.
  if (cps.back() != '\n') out += '-';
  else if (cps.size() == 1 || cps[cps.size() - 2] == '\n') out += '+';
  out += '\n';
  bool lineStart = true;
  for (uint32_t c : cps) {
    // Empty lines get no indentation, so no trailing blanks are written.
    if (c == '\n') {
      out += '\n';
      lineStart = true;
      continue;
    }
    if (lineStart) out.append(static_cast<size_t>(indent), ' ');
    utf8::Append(out, c);
    lineStart = false;
  }
  if (!lineStart) out += '\n';
}

// Writes a string scalar and its line end. `blockIndent` is the indentation
// of a literal block's lines.
void appendYAMLString(std::string& out, std::string_view raw, int blockIndent) {
  std::string s = utf8::Valid(raw);
  auto cps = codePoints(s);
  ScalarAnalysis a = analyze(s, cps);
  // The order of the tests matters. Multi-line texts are settled first; then texts such as true or
  // 12, which the analysis would allow as plain, are quoted so that they read back as strings. The
  // literal branch returns early because it writes its own line end.
  if (s.find('\n') != std::string::npos) {
    if (a.literalAllowed) return appendLiteral(out, cps, blockIndent);
    appendDoubleQuoted(out, cps);
  } else if (resolvesAsNonString(s)) {
    appendDoubleQuoted(out, cps);
  } else if (a.plainAllowed) {
    out += s;
  } else if (a.singleQuotedAllowed) {
    out += '\'';
    for (char ch : s) {
      // Doubling the quote is the only escape in single-quoted style.
      if (ch == '\'') out += '\'';
      out += ch;
    }
    out += '\'';
  } else {
    appendDoubleQuoted(out, cps);
  }
  out += '\n';
}

// With `firstInline` the first entry continues a line that already holds "- ", so only the later
// entries are indented to `col`.
void emitSequence(Output& o, const Value& v, int col, bool firstInline);
void emitMapping(Output& o, const Value& v, int col, bool firstInline);

bool isBlock(const Value& v) {
  return (v.kind() == Value::Kind::Object || v.kind() == Value::Kind::Array) && v.size() != 0;
}

// The node after "key:" or "-" (already written); `col` is that key's or
// dash's column, block children go two columns further in.
void emitAfterIndicator(Output& o, const Value& v, int col) {
  std::string& out = o.text;
  switch (v.kind()) {
    case Value::Kind::Object:
    case Value::Kind::Array:
      if (v.size() == 0) {
        out += v.kind() == Value::Kind::Object ? " {}\n" : " []\n";
      } else {
        out += '\n';
        if (v.kind() == Value::Kind::Object) emitMapping(o, v, col + 2, false);
        else emitSequence(o, v, col + 2, false);
      }
      return;
    case Value::Kind::String:
      out += ' ';
      appendYAMLString(out, v.text(), col + 2);
      return;
    case Value::Kind::Bool: out += v.boolean() ? " true\n" : " false\n"; return;
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    case Value::Kind::Int: out += " " + std::to_string(v.integer()) + "\n"; return;
    case Value::Kind::Double: out += " " + YAMLNumber(v.number()) + "\n"; return;
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  }
}

void emitMapping(Output& o, const Value& v, int col, bool firstInline) {
  v.forEach([&](size_t i, const Value& item) {
    if (i > 0 || !firstInline) o.text.append(static_cast<size_t>(col), ' ');
    // Keys go out as they are, without the quoting that string values get, so they must be names
    // that read as plain YAML strings.
    o.text += v.keys()[i];
    o.text += ':';
    emitAfterIndicator(o, item, col);
    return o.boundary();
  });
}

void emitSequence(Output& o, const Value& v, int col, bool firstInline) {
  v.forEach([&](size_t i, const Value& item) {
    if (i > 0 || !firstInline) o.text.append(static_cast<size_t>(col), ' ');
    o.text += '-';
    if (!isBlock(item)) {
      emitAfterIndicator(o, item, col);
    } else {
      // A nested block starts on the dash's own line, two columns in: at column 0, an object with
      // a and b gives "- a: 1" and then "  b: 2".
      o.text += ' ';
      if (item.kind() == Value::Kind::Object) emitMapping(o, item, col + 2, true);
      else emitSequence(o, item, col + 2, true);
    }
    return o.boundary();
  });
}

void writeJSONDocument(Output& o, const Value& v) {
  writeJSON(o, v, 0);
  o.text += '\n';
}

void writeYAMLDocument(Output& o, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Object:
    case Value::Kind::Array:
      if (v.size() == 0) {
        o.text += v.kind() == Value::Kind::Object ? "{}\n" : "[]\n";
      } else if (v.kind() == Value::Kind::Object) {
        emitMapping(o, v, 0, false);
      } else {
        emitSequence(o, v, 0, false);
      }
      return;
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Double:
    case Value::Kind::String: {
      // A bare scalar document: reuse the mapping-value writer and drop its blank.
      Output scalar;
      emitAfterIndicator(scalar, v, -2);
      o.text += scalar.text.substr(1);
      return;
    }
  }
}

Status streamTo(Writer& w, const Value& v, void (*write)(Output&, const Value&)) {
  Output o;
  o.sink = &w;
  write(o, v);
  // Sends the last piece, which boundary() left because it was below the chunk size.
  o.flush();
  return StatusOf(o.error);
}

}  // namespace

std::string JSONNumber(double d) {
  if (!std::isfinite(d)) return "0";
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise be written as 0e+00.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  std::string s = shortest(d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  // encoding/json trims a leading zero of a negative two-digit exponent (1e-07 -> 1e-7).
  size_t n = s.size();
  // For 1e-07, n is 5: 'e' is at index 1, '-' at 2 and the '0' at 3 is erased. Exponents of three
  // digits do not match.
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

std::string YAMLNumber(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  if (d == 0) return shortest(d, std::chars_format::fixed);
  std::string sci = shortest(d, std::chars_format::scientific);
  // The scientific form supplies the decimal exponent: 1e+06 gives 6 and is kept, while 123456
  // gives 5 and 0.0001 gives -4, so both are written in fixed form.
  int exp = std::stoi(sci.substr(sci.find('e') + 1));
  if (exp < -4 || exp >= 6) return sci;
  return shortest(d, std::chars_format::fixed);
}

std::string ToJSON(const Value& v) {
  Output o;
  writeJSONDocument(o, v);
  // A member of a local object is not moved implicitly on return; without the move the whole text
  // would be copied.
  return std::move(o.text);
}

std::string ToYAML(const Value& v) {
  Output o;
  writeYAMLDocument(o, v);
  return std::move(o.text);
}

Status WriteJSON(Writer& w, const Value& v) { return streamTo(w, v, writeJSONDocument); }

Status WriteYAML(Writer& w, const Value& v) { return streamTo(w, v, writeYAMLDocument); }

}  // namespace tessary::doc
