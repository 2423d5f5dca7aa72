#include <string>

#include "inventory/jfrog.h"
#include "platform/json_read.h"

namespace tessary::inventory {
namespace {

using json = nlohmann::json;

// Walks the answer's events and keeps three texts per hit; everything else
// ("range", sizes, checksums, members added by newer servers) is skipped
// without being built. A member of the wrong kind fails the answer, as a
// typed decoder would.
class AQLHandler final : public nlohmann::json_sax<json> {
public:
  explicit AQLHandler(std::vector<AQLResult>& hits) : hits_(hits) {}

  const std::string& failure() const { return failure_; }

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("bool", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  bool string(string_t& s) override { return scalar("string", &s); }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }

  bool start_object(std::size_t) override {
    switch (slot()) {
      case Slot::Top: topIsObject_ = true; break;
      case Slot::TopMember:
        if (topKey_ == "results") return fail("cannot decode JSON object into the \"results\" array");
        break;
      case Slot::ResultsElement:
        hits_.emplace_back();
        inHit_ = true;
        break;
      case Slot::HitMember:
        if (field_) return fail(fieldKindError("object"));
        break;
      case Slot::Other: break;
    }
    ++depth_;
    return true;
  }

  bool end_object() override {
    --depth_;
    if (depth_ == 2 && inHit_) inHit_ = false;
    return true;
  }

  bool start_array(std::size_t) override {
    switch (slot()) {
      case Slot::Top: return fail("cannot decode JSON array into an AQL response");
      case Slot::TopMember:
        if (topKey_ == "results") inResults_ = true;
        break;
      case Slot::ResultsElement: return fail("cannot decode JSON array into an AQL result");
      case Slot::HitMember:
        if (field_) return fail(fieldKindError("array"));
        break;
      case Slot::Other: break;
    }
    ++depth_;
    return true;
  }

  bool end_array() override {
    --depth_;
    if (depth_ == 1 && inResults_) inResults_ = false;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ == 1 && topIsObject_) topKey_ = k;
    if (depth_ == 3 && inHit_) {
      fieldName_ = k;
      AQLResult& hit = hits_.back();
      field_ = k == "repo" ? &hit.Repo : k == "path" ? &hit.Path : k == "name" ? &hit.Name : nullptr;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.substr(0, 1) == "[" && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return fail(std::string(what));
  }

private:
  enum class Slot { Top, TopMember, ResultsElement, HitMember, Other };

  // Where the next value goes.
  Slot slot() const {
    if (depth_ == 0) return Slot::Top;
    if (depth_ == 1 && topIsObject_) return Slot::TopMember;
    if (depth_ == 2 && inResults_) return Slot::ResultsElement;
    if (depth_ == 3 && inHit_) return Slot::HitMember;
    return Slot::Other;
  }

  bool scalar(const char* kind, std::string* text) {
    const bool isNull = std::string_view(kind) == "null";
    switch (slot()) {
      case Slot::Top:
        // null decodes to an answer without results.
        if (!isNull) return fail(std::string("cannot decode JSON ") + kind + " into an AQL response");
        return true;
      case Slot::TopMember:
        if (topKey_ == "results" && !isNull)
          return fail(std::string("cannot decode JSON ") + kind + " into the \"results\" array");
        return true;
      case Slot::ResultsElement:
        if (!isNull) return fail(std::string("cannot decode JSON ") + kind + " into an AQL result");
        hits_.emplace_back();  // a null element is a hit with nothing in it
        return true;
      case Slot::HitMember:
        if (field_ && text) *field_ = std::move(*text);
        else if (field_ && !isNull) return fail(fieldKindError(kind));
        return true;
      case Slot::Other: return true;
    }
    return true;
  }

  std::string fieldKindError(const char* kind) const {
    return std::string("cannot decode JSON ") + kind + " into the text \"" + fieldName_ + "\" of result " +
           std::to_string(hits_.size() - 1);
  }

  bool fail(std::string text) {
    if (failure_.empty()) failure_ = std::move(text);
    return false;
  }

  std::vector<AQLResult>& hits_;
  std::string failure_;
  int depth_ = 0;
  bool topIsObject_ = false;
  bool inResults_ = false;
  bool inHit_ = false;
  std::string topKey_;
  std::string fieldName_;
  std::string* field_ = nullptr;
};

}  // namespace

Expected<std::vector<AQLResult>> ParseAQLResponse(std::string_view body) {
  std::vector<AQLResult> hits;
  AQLHandler handler(hits);
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &handler);
  } catch (const std::exception& e) {  // allocation failures and the like
    return Fail(e.what());
  }
  if (!ok) return Fail(handler.failure().empty() ? "invalid JSON" : handler.failure());
  return hits;
}

}  // namespace tessary::inventory
