/*
 * Turns analysis results into bytes and back for a cache entry. WriteResult and WriteNested walk
 * the result tree depth first and append each field through Writer; ReadResult and ReadNested must
 * take the fields in that same order, since the bytes carry no tags or names. Seal then compresses
 * the finished bytes behind a short head, and Open undoes that before a Reader is set on them.
 * Locations are stored without the placement's step, and the old directory's name is swapped for
 * the current one while reading, so an entry can serve a run that unpacks elsewhere.
 */
#include "analyzer/result_codec.h"

#include <zlib.h>

#include <cstring>
#include <initializer_list>

namespace tessary::analyzer::codec {
namespace {

// Nested results deeper than the analyses ever nest are no entry of ours.
constexpr int kMaxDepth = 300;
// Ceiling of 1 GiB on the size an entry's head declares, tested before a buffer of that size is
// allocated.
constexpr size_t kMaxExpandedBytes = size_t{1} << 30;

void writeMethods(Writer& w, const std::vector<VerificationMethod>& methods) {
  w.number(methods.size());
  for (const auto& m : methods)
    for (const std::string* s : {&m.Type, &m.Location, &m.Path, &m.Details}) w.text(*s);
}

void writeErrors(Writer& w, const std::vector<VerificationError>& errors) {
  w.number(errors.size());
  for (const auto& e : errors)
    for (const std::string* s : {&e.Type, &e.Message, &e.Remediation, &e.Path}) w.text(*s);
}

// The count can't exceed the bytes left in the input, which bounds the resize when the entry is
// damaged. On false the vector may be partly filled.
bool readMethods(Reader& r, std::vector<VerificationMethod>& methods) {
  uint64_t count = 0;
  if (!r.count(count)) return false;
  methods.resize(count);
  for (auto& m : methods)
    for (std::string* s : {&m.Type, &m.Location, &m.Path, &m.Details})
      if (!r.text(*s)) return false;
  return true;
}

bool readErrors(Reader& r, std::vector<VerificationError>& errors) {
  uint64_t count = 0;
  if (!r.count(count)) return false;
  errors.resize(count);
  for (auto& e : errors)
    for (std::string* s : {&e.Type, &e.Message, &e.Remediation, &e.Path})
      if (!r.text(*s)) return false;
  return true;
}

// The strings of methods and errors that may name the unpacked copy.
void placeEvidence(std::vector<VerificationMethod>& methods, std::vector<VerificationError>& errors,
                   const std::string& keptDir, const std::string& dir) {
  for (auto& m : methods)
    for (std::string* s : {&m.Path, &m.Details}) *s = Placed(std::move(*s), keptDir, dir);
  for (auto& e : errors)
    for (std::string* s : {&e.Message, &e.Path}) *s = Placed(std::move(*s), keptDir, dir);
}

// Reads the fields in WriteNested's order, children last, and rewrites strings only once the node
// and its whole subtree have been read. The depth test bounds the recursion, which is driven by
// counts taken from the input.
bool readNested(Reader& r, NestedResult& n, const Placement& p, const std::string& keptDir, int depth) {
  if (depth > kMaxDepth) return false;
  for (std::string* s : {&n.Path, &n.Details, &n.Coordinates, &n.VerificationMethod, &n.Location, &n.AnalysedPath,
                         &n.SHA256})
    if (!r.text(*s)) return false;
  if (!r.real(n.VerificationCoverage) || !readMethods(r, n.VerificationMethods) || !readErrors(r, n.VerificationErrors))
    return false;
  uint64_t count = 0;
  if (!r.count(count)) return false;
  n.NestedResults.resize(count);
  for (auto& child : n.NestedResults)
    if (!readNested(r, child, p, keptDir, depth + 1)) return false;

  // An empty location means the item has none, so it stays empty instead of turning into the bare
  // step.
  if (!n.Location.empty()) n.Location = p.step + n.Location;
  for (std::string* s : {&n.Path, &n.Details, &n.AnalysedPath}) *s = Placed(std::move(*s), keptDir, p.dir);
  placeEvidence(n.VerificationMethods, n.VerificationErrors, keptDir, p.dir);
  return true;
}

}  // namespace

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02. The loop body runs before its test so that zero still takes one byte.
void Writer::number(uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out_ += static_cast<char>(v ? b | 0x80 : b);
  } while (v);
}

void Writer::text(const std::string& s) {
  number(s.size());
  out_ += s;
}

// Copies the double's own bytes, so the value returns bit for bit, but in the byte order of the
// machine that wrote it.
void Writer::real(double d) {
  char bytes[sizeof d];
  std::memcpy(bytes, &d, sizeof d);
  out_.append(bytes, sizeof d);
}

// Takes at most ten bytes, enough for 64 bits at seven each; false if the input ends early or the
// tenth byte still announces another.
bool Reader::number(uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at_ >= in_.size()) return false;
    auto b = static_cast<uint8_t>(in_[at_++]);
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool Reader::text(std::string& s) {
  uint64_t n = 0;
  // Compared with the bytes left rather than as at_ + n, a sum that a huge length could wrap
  // around.
  if (!number(n) || n > in_.size() - at_) return false;
  s.assign(in_.substr(at_, n));
  at_ += n;
  return true;
}

bool Reader::real(double& d) {
  if (in_.size() - at_ < sizeof d) return false;
  std::memcpy(&d, in_.data() + at_, sizeof d);
  at_ += sizeof d;
  return true;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again: with "/tmp/a" to "/tmp/ab", "/tmp/a/x" becomes "/tmp/ab/x" and the loop ends. An empty
// `from` would match at every position, hence the early return.
std::string Placed(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Can fail at a descendant after its ancestors are already written, so on false the writer's bytes
// are incomplete and must be dropped.
bool WriteNested(Writer& w, const NestedResult& n, const Placement& p) {
  std::string location = n.Location;
  if (!location.empty()) {
    // With step "!/lib.tar", the location "!/lib.tar!/a.jar" is kept as "!/a.jar"; one that
    // doesn't start with the step could not be rebuilt on reading.
    if (location.compare(0, p.step.size(), p.step) != 0) return false;
    location.erase(0, p.step.size());
  }
  for (const std::string* s : std::initializer_list<const std::string*>{
           &n.Path, &n.Details, &n.Coordinates, &n.VerificationMethod, &location, &n.AnalysedPath, &n.SHA256})
    w.text(*s);
  w.real(n.VerificationCoverage);
  writeMethods(w, n.VerificationMethods);
  writeErrors(w, n.VerificationErrors);
  w.number(n.NestedResults.size());
  for (const auto& child : n.NestedResults)
    if (!WriteNested(w, child, p)) return false;
  return true;
}

bool ReadNested(Reader& r, NestedResult& n, const Placement& p, const std::string& keptDir) {
  return readNested(r, n, p, keptDir, 0);
}

bool WriteResult(Writer& w, const Result& result, const Placement& p) {
  if (result.Image) return false;
  w.real(result.VerificationCoverage);
  for (const std::string* s : {&result.Details, &result.Coordinates, &result.PrimaryMethod, &result.SHA256})
    w.text(*s);
  writeMethods(w, result.VerificationMethods);
  writeErrors(w, result.VerificationErrors);
  // A 0 or 1 tells the reader whether the two item counts follow.
  w.number(result.Counted ? 1 : 0);
  if (result.Counted) {
    w.number(static_cast<uint64_t>(result.Counted->items));
    w.number(static_cast<uint64_t>(result.Counted->verified));
  }
  w.number(result.NestedResults.size());
  for (const auto& n : result.NestedResults)
    if (!WriteNested(w, n, p)) return false;
  return true;
}

bool ReadResult(Reader& r, Result& result, const Placement& p, const std::string& keptDir) {
  if (!r.real(result.VerificationCoverage)) return false;
  for (std::string* s : {&result.Details, &result.Coordinates, &result.PrimaryMethod, &result.SHA256})
    if (!r.text(*s)) return false;
  if (!readMethods(r, result.VerificationMethods) || !readErrors(r, result.VerificationErrors)) return false;
  uint64_t counted = 0;
  if (!r.number(counted) || counted > 1) return false;
  if (counted) {
    uint64_t items = 0, verified = 0;
    // With verified <= items <= INT32_MAX, both casts to int below keep their value.
    if (!r.number(items) || !r.number(verified) || items > INT32_MAX || verified > items) return false;
    result.Counted = ItemCount{static_cast<int>(items), static_cast<int>(verified)};
  }
  uint64_t count = 0;
  if (!r.count(count)) return false;
  result.NestedResults.resize(count);
  for (auto& n : result.NestedResults)
    if (!ReadNested(r, n, p, keptDir)) return false;
  // The nested results were already placed as they were read; this covers the result's own
  // strings.
  result.Details = Placed(std::move(result.Details), keptDir, p.dir);
  placeEvidence(result.VerificationMethods, result.VerificationErrors, keptDir, p.dir);
  return true;
}

// The head holds the magic, the format and the uncompressed size, the last so that Open can
// allocate the output exactly. `size` goes into compress2 as the buffer's capacity and comes out
// as the length used, to which the buffer is then cut.
Expected<std::string> Seal(std::string_view magic, uint64_t format, const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                Z_BEST_SPEED) != Z_OK)
    return Fail("cannot compress the cache entry");
  packed.resize(size);
  Writer head;
  head.bytes() = magic;
  head.number(format);
  head.number(raw.size());
  return head.bytes() + packed;
}

Expected<std::string> Open(std::string_view magic, uint64_t format, const std::string& entry) {
  if (entry.compare(0, magic.size(), magic) != 0) return Fail("not an entry of this kind");
  Reader head(std::string_view(entry).substr(magic.size()));
  uint64_t kept = 0, size = 0;
  if (!head.number(kept) || kept != format || !head.number(size)) return Fail("entry of another format");
  size_t headSize = magic.size();
  {
    // Writing both numbers again gives their length, as Reader doesn't tell its position: format 1
    // and size 300 take 1 + 2 bytes after the magic. This relies on Seal having used the same
    // Writer encoding.
    Writer again;  // the head's own length, as written
    again.number(kept);
    again.number(size);
    headSize += again.bytes().size();
  }
  if (size > kMaxExpandedBytes) return Fail("entry too large");
  std::string_view packed = std::string_view(entry).substr(headSize);
  std::string out(size, '\0');
  uLongf got = size;
  // uncompress2 sets `read` to the input bytes it consumed and `got` to the bytes it produced;
  // both must match exactly, so a stream shorter than its declared size is refused too.
  uLong read = packed.size();
  // Whole: nothing may follow the compressed stream.
  if (uncompress2(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(packed.data()),
                  &read) != Z_OK ||
      got != size || read != packed.size())
    return Fail("damaged entry");
  return out;
}

}  // namespace tessary::analyzer::codec
