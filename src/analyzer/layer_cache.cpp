#include "analyzer/layer_cache.h"

#include <zlib.h>

#include <cstring>

#include "analyzer/analyzer.h"
#include "analyzer/verdict_cache.h"
#include "config/endpoints.h"
#include "image/layer.h"
#include "java/local_repository.h"
#include "platform/executor.h"
#include "remote/ecosystems.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::analyzer {
namespace {

constexpr std::string_view kMagic = "tessary layer\n";
// Nested results deeper than the analyses ever nest are no entry of ours.
constexpr int kMaxDepth = 300;
// Larger entries are not kept: they would crowd out thousands of answers
// in the store's size bound, and near Redis' limit on one value.
constexpr size_t kMaxEntryBytes = size_t{32} << 20;
constexpr size_t kMaxExpandedBytes = size_t{1} << 30;

// The layer's own step in the locations of its items.
std::string layerStep(size_t index) { return InArchive("layer-" + std::to_string(index)); }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A length-prefixed binary record: paths in a layer may hold any bytes, which
// a JSON document could not carry as they are.
class Writer {
public:
  void number(uint64_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      out_ += static_cast<char>(v ? b | 0x80 : b);
    } while (v);
  }
  void text(const std::string& s) {
    number(s.size());
    out_ += s;
  }
  void real(double d) {
    char bytes[sizeof d];
    std::memcpy(bytes, &d, sizeof d);
    out_.append(bytes, sizeof d);
  }
  std::string& bytes() { return out_; }

private:
  std::string out_;
};

class Reader {
public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool number(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= in_.size()) return false;
      auto b = static_cast<uint8_t>(in_[at_++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool text(std::string& s) {
    uint64_t n = 0;
    if (!number(n) || n > in_.size() - at_) return false;
    s.assign(in_.substr(at_, n));
    at_ += n;
    return true;
  }
  bool real(double& d) {
    if (in_.size() - at_ < sizeof d) return false;
    std::memcpy(&d, in_.data() + at_, sizeof d);
    at_ += sizeof d;
    return true;
  }
  // A count of items that each take at least one byte.
  bool count(uint64_t& n) { return number(n) && n <= in_.size() - at_; }
  bool atEnd() const { return at_ == in_.size(); }

private:
  std::string_view in_;
  size_t at_ = 0;
};

// Strings as kept: the unpacked layer's directory of the run that made the
// entry is replaced, on reading, by this run's.
struct Placement {
  std::string step;      // "!/layer-<n>"
  std::string layerDir;  // this run's directory of the layer
};

bool writeNested(Writer& w, const NestedResult& n, const Placement& p) {
  std::string location = n.Location;
  if (!location.empty()) {
    if (location.compare(0, p.step.size(), p.step) != 0) return false;
    location.erase(0, p.step.size());
  }
  for (const std::string* s : std::initializer_list<const std::string*>{
           &n.Path, &n.Details, &n.Coordinates, &n.VerificationMethod, &location, &n.AnalysedPath, &n.SHA256})
    w.text(*s);
  w.real(n.VerificationCoverage);
  w.number(n.VerificationMethods.size());
  for (const auto& m : n.VerificationMethods)
    for (const std::string* s : {&m.Type, &m.Location, &m.Path, &m.Details}) w.text(*s);
  w.number(n.VerificationErrors.size());
  for (const auto& e : n.VerificationErrors)
    for (const std::string* s : {&e.Type, &e.Message, &e.Remediation, &e.Path}) w.text(*s);
  w.number(n.NestedResults.size());
  for (const auto& child : n.NestedResults)
    if (!writeNested(w, child, p)) return false;
  return true;
}

bool readNested(Reader& r, NestedResult& n, const Placement& p, const std::string& keptDir, int depth) {
  if (depth > kMaxDepth) return false;
  for (std::string* s : {&n.Path, &n.Details, &n.Coordinates, &n.VerificationMethod, &n.Location, &n.AnalysedPath,
                         &n.SHA256})
    if (!r.text(*s)) return false;
  if (!r.real(n.VerificationCoverage)) return false;
  uint64_t count = 0;
  if (!r.count(count)) return false;
  n.VerificationMethods.resize(count);
  for (auto& m : n.VerificationMethods)
    for (std::string* s : {&m.Type, &m.Location, &m.Path, &m.Details})
      if (!r.text(*s)) return false;
  if (!r.count(count)) return false;
  n.VerificationErrors.resize(count);
  for (auto& e : n.VerificationErrors)
    for (std::string* s : {&e.Type, &e.Message, &e.Remediation, &e.Path})
      if (!r.text(*s)) return false;
  if (!r.count(count)) return false;
  n.NestedResults.resize(count);
  for (auto& child : n.NestedResults)
    if (!readNested(r, child, p, keptDir, depth + 1)) return false;

  if (!n.Location.empty()) n.Location = p.step + n.Location;
  auto place = [&](std::string& s) { s = replaceAll(std::move(s), keptDir, p.layerDir); };
  for (std::string* s : {&n.Path, &n.Details, &n.AnalysedPath}) place(*s);
  for (auto& m : n.VerificationMethods) {
    place(m.Path);
    place(m.Details);
  }
  for (auto& e : n.VerificationErrors) {
    place(e.Message);
    place(e.Path);
  }
  return true;
}

Expected<std::string> compress(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                Z_BEST_SPEED) != Z_OK)
    return Fail("cannot compress the layer's entry");
  out.resize(size);
  return out;
}

Expected<std::string> expand(std::string_view packed, uint64_t size) {
  if (size > kMaxExpandedBytes) return Fail("layer entry too large");
  std::string out(size, '\0');
  uLongf got = size;
  uLong read = packed.size();
  // Whole: nothing may follow the compressed stream.
  if (uncompress2(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(packed.data()),
                  &read) != Z_OK ||
      got != size || read != packed.size())
    return Fail("damaged layer entry");
  return out;
}

}  // namespace

const std::string& LayerIdentity(const image::Layer& layer) {
  return layer.diffID().empty() ? layer.digest() : layer.diffID();
}

Expected<std::string> EncodeLayerAnalysis(const LayerAnalysis& analysis, size_t index, const std::string& layerDir) {
  Placement p{layerStep(index), layerDir};
  Writer w;
  w.text(layerDir);
  w.number(analysis.archives.size());
  for (const auto& n : analysis.archives)
    if (!writeNested(w, n, p)) return Fail("a nested location lies outside its layer");
  w.number(analysis.environments.size());
  for (const auto& e : analysis.environments) {
    w.text(e.path);
    w.text(e.envType);
  }
  TRY_ASSIGN(std::string packed, compress(w.bytes()));
  Writer head;
  head.bytes() = kMagic;
  head.number(LayerCache::kFormat);
  head.number(w.bytes().size());
  return head.bytes() + packed;
}

Expected<LayerAnalysis> DecodeLayerAnalysis(const std::string& entry, size_t index, const std::string& layerDir) {
  if (entry.compare(0, kMagic.size(), kMagic) != 0) return Fail("not a layer entry");
  Reader head(std::string_view(entry).substr(kMagic.size()));
  uint64_t format = 0, size = 0;
  if (!head.number(format) || format != LayerCache::kFormat || !head.number(size))
    return Fail("layer entry of another format");
  size_t headSize = kMagic.size();
  {
    Writer again;  // the head's own length, as written
    again.number(format);
    again.number(size);
    headSize += again.bytes().size();
  }
  TRY_ASSIGN(std::string raw, expand(std::string_view(entry).substr(headSize), size));
  Reader r(raw);
  Placement p{layerStep(index), layerDir};
  std::string keptDir;
  uint64_t count = 0;
  LayerAnalysis analysis;
  if (!r.text(keptDir) || keptDir.empty() || !r.count(count)) return Fail("damaged layer entry");
  analysis.archives.resize(count);
  for (auto& n : analysis.archives)
    if (!readNested(r, n, p, keptDir, 0)) return Fail("damaged layer entry");
  if (!r.count(count)) return Fail("damaged layer entry");
  analysis.environments.resize(count);
  for (auto& e : analysis.environments)
    if (!r.text(e.path) || !r.text(e.envType) || (e.envType != "venv" && e.envType != "site-packages"))
      return Fail("damaged layer entry");
  if (!r.atEnd()) return Fail("damaged layer entry");
  return analysis;
}

std::unique_ptr<LayerCache> LayerCache::For(const Analyzer& a) {
  if (!a.verdictCache()) return nullptr;
  const RunBudgets& b = a.budgets();
  // Everything besides the layer's bytes that its results depend on: which
  // repository answers and what its signatures must name, how deep the
  // image lies (the nesting limit), the limits that end an analysis, and
  // whether signature files beside an archive are read, and where the local
  // Maven repository that names archives without coordinates lies.
  auto mavenRoot = java::LocalMavenRepositoryRoot();
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  std::string settings = VerdictCache::Key(
      {"image layer settings", std::to_string(kFormat), a.verdictCache()->toolVersion(),
       a.ecosystemsClient() ? a.ecosystemsClient()->baseURL() : std::string(), endpoints::JavaCertificateIdentity(),
       endpoints::PythonCertificateIdentity(), endpoints::OIDCIssuer(), std::to_string(Executor::currentDepth()),
       std::to_string(b.extractedBytes), std::to_string(b.tarEntryBytes), std::to_string(b.downloadBytes),
       std::to_string(b.signatureBytes), a.fileVerifier() ? "signature files" : "no signature files",
       mavenRoot ? *mavenRoot : std::string()});
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  return std::unique_ptr<LayerCache>(new LayerCache(a.verdictCache(), std::move(settings)));
}

std::string LayerCache::key(const image::Layer& layer) const {
  // Apart from the answers' keys, so that the cache's statistics can count them.
  return kKeyPrefix + VerdictCache::Key({"image layer", settings_, LayerIdentity(layer)});
}

std::optional<CachedLayerAnalysis> LayerCache::find(const std::string& key, size_t index, const std::string& layerDir,
                                                    const std::string& what) const {
  auto hit = verdicts_->entry(key, what);
  if (!hit) return std::nullopt;
  auto analysis = DecodeLayerAnalysis(hit->value, index, layerDir);
  if (!analysis) return std::nullopt;
  return CachedLayerAnalysis{std::move(*analysis), hit->age, hit->fromShared};
}

Status LayerCache::store(const std::string& key, const LayerAnalysis& analysis, size_t index,
                         const std::string& layerDir, WallClock::time_point expires) const {
  TRY_ASSIGN(std::string entry, EncodeLayerAnalysis(analysis, index, layerDir));
  if (entry.size() > kMaxEntryBytes) return Fail("the layer's entry is too large to keep");
  verdicts_->storeEntry(key, entry, expires);
  return {};
}

}  // namespace tessary::analyzer
