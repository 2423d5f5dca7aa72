#include "sbom/spdx.h"

#include <functional>

#include "config/endpoints.h"
#include "platform/strings.h"
#include "sbom/json.h"

namespace tessary::sbom {
namespace {

using Json = nlohmann::ordered_json;

// Decoding follows the rules of a typed JSON decoder: a member is matched to
// a field by exact name, else by the name without regard to case; null leaves
// the field as it is; any other JSON type than the field's fails the whole
// document, so a document that says something unexpected is never half-read.
class Decoder {
public:
  using Handler = std::function<Status(const Json&)>;
  // The handlers made below hold references to their destinations, so a table must not outlive the
  // structure it fills.
  struct Field {
    const char* key;
    Handler handle;
  };

  // Null counts as success and leaves the destination untouched. `what` serves only to name the
  // value in the error.
  static Status object(const Json& value, const char* what, const std::vector<Field>& fields) {
    if (value.is_null()) return {};
    if (!value.is_object()) return Fail(mismatch(value, what));
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Field* match = nullptr;
      for (const auto& f : fields)
        if (it.key() == f.key) match = &f;
      // Only a name without an exact match is compared in lower case, so "Creators" still reaches
      // "creators". If a document holds both spellings, both are handled in document order and the
      // later one wins.
      if (!match) {
        std::string lower = strings::ToLower(it.key());
        for (const auto& f : fields)
          if (lower == strings::ToLower(f.key)) {
            match = &f;
            break;
          }
      }
      if (!match || it.value().is_null()) continue;
      TRY_STATUS(match->handle(it.value()));
    }
    return {};
  }

  static Handler text(std::string& out, const char* field) {
    return [&out, field](const Json& v) -> Status {
      if (!v.is_string()) return Fail(mismatch(v, field));
      out = v.get<std::string>();
      return {};
    };
  }

  static Handler flag(bool& out, const char* field) {
    return [&out, field](const Json& v) -> Status {
      if (!v.is_boolean()) return Fail(mismatch(v, field));
      out = v.get<bool>();
      return {};
    };
  }

  static Handler texts(std::vector<std::string>& out, const char* field) {
    return [&out, field](const Json& v) -> Status {
      if (!v.is_array()) return Fail(mismatch(v, field));
      // Clearing first makes a second spelling of the same member replace the earlier list and not
      // extend it.
      out.clear();
      for (const auto& item : v) {
        // A null item becomes an empty text, so the list keeps its length and positions.
        if (item.is_null()) {
          out.emplace_back();
          continue;
        }
        if (!item.is_string()) return Fail(mismatch(item, field));
        out.push_back(item.get<std::string>());
      }
      return {};
    };
  }

  // Accepts any JSON type without failing: a number, for instance, sets `present` and leaves the
  // text as it was. Null does not get here, because object() skips it, so `present` then stays
  // false. Inside an object "name" is matched exactly, and a "name" that is not a string empties
  // the text.
  static Handler entity(SBOMEntity& out) {
    return [&out](const Json& v) -> Status {
      out.present = true;
      if (v.is_string()) out.text = v.get<std::string>();
      else if (v.is_object()) {
        for (const auto& [k, member] : v.items())
          if (k == "name") out.text = member.is_string() ? member.get<std::string>() : std::string{};
      }
      return {};
    };
  }

  static Error mismatch(const Json& v, const std::string& field) {
    return Error::New("cannot unmarshal " + std::string(v.type_name()) + " into field " + field);
  }
};

// A null item in "packages" succeeds with all defaults, so it still takes a place in the list.
Status decodePackage(const Json& v, SBOMPackage& p) {
  return Decoder::object(v, "packages",
                         {{"name", Decoder::text(p.Name, "name")},
                          {"version", Decoder::text(p.Version, "version")},
                          {"supplier", Decoder::entity(p.Supplier)},
                          {"originator", Decoder::entity(p.Originator)},
                          {"builtDate", Decoder::text(p.BuiltDate, "builtDate")},
                          {"versionInfo", Decoder::text(p.VersionInfo, "versionInfo")},
                          {"rebuiltByOrvane", Decoder::flag(p.RebuiltByOrvane, "rebuiltByOrvane")},
                          {"comment", Decoder::text(p.Comment, "comment")},
                          {"attribution", Decoder::texts(p.Attribution, "attribution")}});
}

std::optional<VerificationDetail> matchField(const char* field, const std::string& value) {
  if (value.empty()) return std::nullopt;
  std::string indicator = findIndicator(value);
  if (indicator.empty()) return std::nullopt;
  // Keeps the value as written; only the search inside findIndicator is lower-cased.
  return VerificationDetail{field, value, indicator};
}

}  // namespace

Expected<SBOM> decodeSBOM(std::string_view text) {
  TRY_ASSIGN(Json doc, parseBoundedJSON(text));
  SBOM sbom;
  Status decoded = Decoder::object(
      doc, "SBOM",
      {{"creationInfo",
        [&](const Json& v) -> Status {
          // Filled apart and moved in once complete, so a repeated member under another spelling
          // replaces the whole block. An empty object still sets the optional, while null leaves
          // it unset.
          CreationInfo info;
          TRY_STATUS(Decoder::object(v, "creationInfo",
                                     {{"created", Decoder::text(info.Created, "created")},
                                      {"creators", Decoder::texts(info.Creators, "creators")},
                                      {"comment", Decoder::text(info.Comment, "comment")}}));
          sbom.creationInfo = std::move(info);
          return {};
        }},
       {"packages", [&](const Json& v) -> Status {
          if (!v.is_array()) return Fail(Decoder::mismatch(v, "packages"));
          sbom.Packages.clear();
          for (const auto& item : v) {
            SBOMPackage p;
            TRY_STATUS(decodePackage(item, p));
            sbom.Packages.push_back(std::move(p));
          }
          return {};
        }}});
  // The handlers may already have filled part of `sbom`; returning the error here drops it.
  if (!decoded) return Fail(decoded.error());
  return sbom;
}

Expected<SBOM> parseSBOM(const std::string& path, const std::string& confinedTo) {
  auto data = readRegularFile(path, kMaxSBOMBytes, confinedTo);
  // The two prefixes tell a file that could not be read, or was refused, from one whose content is
  // at fault.
  if (!data) return Fail(Error::Wrap(data.error(), "failed to read SBOM file"));
  auto sbom = decodeSBOM(*data);
  if (!sbom) return Fail(Error::Wrap(sbom.error(), "failed to parse SBOM JSON"));
  return sbom;
}

// Order matters because findIndicator returns the first hit: "orvane" is contained in several
// others and must stay last, or "orvane-rebuilder" would be reported as "orvane". Entries must be
// lower case to match the lowered text, hence the conversion of the configurable host.
std::vector<std::string> vendorIndicators() {
  return {"orvane-rebuilder", "wheel-rebuilder", "java-rebuilder", "orvane, inc",
          strings::ToLower(endpoints::VendorRegistryHost()), "orvane"};
}

std::string findIndicator(const std::string& text) {
  std::string lower = strings::ToLower(text);
  for (const auto& indicator : vendorIndicators())
    if (!indicator.empty() && strings::Contains(lower, indicator)) return indicator;
  return {};
}

bool isSBOMCreatedByOrvane(const SBOM& sbom) {
  // Without creation info there is no claim to examine, whatever the packages say.
  if (!sbom.creationInfo) return false;
  for (const auto& creator : sbom.creationInfo->Creators)
    if (!findIndicator(creator).empty()) return true;
  return !findIndicator(sbom.creationInfo->Comment).empty();
}

std::optional<VerificationDetail> isPackageRebuiltByOrvane(const SBOMPackage& package) {
  // The flag needs no indicator, so the detail carries fixed texts. The fields after it are tried
  // in turn, and the first hit decides what is reported.
  if (package.RebuiltByOrvane) return VerificationDetail{"rebuiltByOrvane", "true", "explicit custom field"};
  if (auto d = matchField("supplier", package.Supplier.text)) return d;
  if (auto d = matchField("originator", package.Originator.text)) return d;
  if (auto d = matchField("comment", package.Comment)) return d;
  for (const auto& a : package.Attribution)
    if (auto d = matchField("attribution", a)) return d;
  return std::nullopt;
}

}  // namespace tessary::sbom
