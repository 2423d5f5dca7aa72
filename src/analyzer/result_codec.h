#pragma once
// The binary form of analysis results kept in the verdict cache's store on
// top of the answers they rest on (an image layer's, a whole archive's).
// Length-prefixed: paths in an archive or a layer may hold any bytes, which
// a JSON document could not carry as they are.
//
// The temporary directory an analysis unpacked into is kept apart from the
// results: on reading, this run's takes its place.

#include <cstdint>
#include <string>
#include <string_view>

#include "analyzer/result.h"
#include "platform/error.h"

namespace tessary::analyzer::codec {

class Writer {
public:
  void number(uint64_t v);
  void text(const std::string& s);
  void real(double d);
  std::string& bytes() { return out_; }

private:
  std::string out_;
};

class Reader {
public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool number(uint64_t& v);
  bool text(std::string& s);
  bool real(double& d);
  // A count of items that each take at least one byte.
  bool count(uint64_t& n) { return number(n) && n <= in_.size() - at_; }
  bool atEnd() const { return at_ == in_.size(); }

private:
  std::string_view in_;
  size_t at_ = 0;
};

// Where kept results are placed again: `step` comes off every location when
// written and goes back in front of it when read; `keptDir` (the directory
// of the run that made the entry, as written in the entry) becomes `dir`.
struct Placement {
  std::string step;
  std::string dir;
};

// False when a location lies outside `p.step`.
bool WriteNested(Writer& w, const NestedResult& n, const Placement& p);
bool ReadNested(Reader& r, NestedResult& n, const Placement& p, const std::string& keptDir);

// A result's own fields and its nested results. False for a result that
// names an image (no archive's analysis does).
bool WriteResult(Writer& w, const Result& result, const Placement& p);
bool ReadResult(Reader& r, Result& result, const Placement& p, const std::string& keptDir);

// `keptDir` as it is replaced in a kept string.
std::string Placed(std::string s, const std::string& keptDir, const std::string& dir);

// An entry: `magic`, the format, and the compressed record.
Expected<std::string> Seal(std::string_view magic, uint64_t format, const std::string& raw);
// The record of an entry made by Seal with the same magic and format; fails
// on anything else (damaged, cut, of another format).
Expected<std::string> Open(std::string_view magic, uint64_t format, const std::string& entry);

}  // namespace tessary::analyzer::codec
