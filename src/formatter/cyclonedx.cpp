// CycloneDX 1.5 JSON for SBOM platforms: the analysed artifact is the BOM's
// subject (its metadata component), every nested artifact and package a
// component inside the one that holds it, and tessary's verdict on each in
// properties of its own namespace (tessary:verified, tessary:coverage,
// tessary:method, tessary:evidence), so a platform can show which components
// the vendor rebuilt.
//
// Several paths make one BOM whose subject is the set: an application
// component for the analysis, with one component per path holding the rest.
// The serial number is a name-based UUID of the SHA-256 of the BOM written
// without it, so the same input gives the same bytes.

#include <memory>
#include <set>

#include "analyzer/package_url.h"
#include "formatter/formatter.h"
#include "formatter/interchange.h"
#include "platform/content_id.h"
#include "platform/document.h"
#include "platform/strings.h"

namespace tessary::formatter {
namespace {

using analyzer::NestedResult;
using analyzer::Result;
using doc::Value;

Value property(const std::string& name, const std::string& value) {
  return Value::Object().add("name", Value::String(name)).add("value", Value::String(value));
}

std::string lowerExtension(const std::string& name) {
  std::string base = strings::ToLower(strings::BaseName(name));
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// What the component is, told by its coordinates and its name.
std::string componentType(const std::string& where, const std::string& coordinates, bool image) {
  if (image) return "container";
  std::string ext = lowerExtension(where);
  if (ext == ".war" || ext == ".ear") return "application";
  if (!coordinates.empty() || ext == ".jar" || ext == ".whl") return "library";
  return "file";
}

class Components {
public:
  // The component of one item, without those below it; `method` is what
  // proved it or how it was judged.
  Value component(const Item& item, const std::string& method) {
    const std::string& coordinates = item.coordinates();
    bool image = !item.nested && item.top.Image.has_value();
    Value c = Value::Object();
    c.add("type", Value::String(componentType(item.where, coordinates, image)));
    c.add("bom-ref", Value::String(uniqueRef(item.where)));
    std::string purl = item.nested ? analyzer::PackageURL(*item.nested)
                       : image     ? analyzer::PackageURL(*item.top.Image)
                                   : analyzer::PackageURL(item.input, coordinates);
    auto parts = strings::Split(coordinates, ":");
    if (auto eq = coordinates.find("=="); eq != std::string::npos) {
      c.add("name", Value::String(coordinates.substr(0, eq))).add("version", Value::String(coordinates.substr(eq + 2)));
    } else if (parts.size() == 3 && !purl.empty()) {
      c.add("group", Value::String(parts[0])).add("name", Value::String(parts[1])).add("version", Value::String(parts[2]));
    } else if (image) {
      const auto& id = *item.top.Image;
      c.add("name", Value::String(id.Repository.empty() ? item.input : id.Repository));
      if (!id.Digest.empty()) c.add("version", Value::String(id.Digest));
    } else {
      c.add("name", Value::String(item.nested && item.nested->Location.empty() ? item.nested->Path
                                                                               : strings::BaseName(item.where)));
    }
    if (!item.details().empty()) c.add("description", Value::String(item.scrub(item.details())));
    if (!item.sha256().empty()) {
      Value hash = Value::Object();
      hash.add("alg", Value::String("SHA-256")).add("content", Value::String(item.sha256()));
      Value hashes = Value::Array();
      hashes.push(std::move(hash));
      c.add("hashes", std::move(hashes));
    }
    if (!purl.empty()) c.add("purl", Value::String(purl));

    Value props = Value::Array();
    double own = item.coverage();
    props.push(property("tessary:verified", analyzer::IsVerified(own) ? "true" : "false"));
    props.push(property("tessary:coverage", doc::JSONNumber(own)));
    if (!item.nested) {
      double headline = analyzer::HeadlineCoverage(item.top);
      if (headline != own) props.push(property("tessary:overallCoverage", doc::JSONNumber(headline)));
    }
    if (!method.empty()) props.push(property("tessary:method", method));
    for (const auto& m : item.methods()) {
      std::string line = m.Type + " (" + m.Location + ")";
      if (!m.Details.empty()) line += ": " + item.scrub(m.Details);
      props.push(property("tessary:evidence", line));
    }
    for (const auto& e : item.errors()) props.push(property("tessary:error", e.Type + ": " + item.scrub(e.Message)));
    props.push(property("tessary:location", item.where));
    c.add("properties", std::move(props));
    return c;
  }

  // The components of `list`, each with its own below it, each made only
  // while it is written: a BOM of a very large tree never exists whole.
  static Value children(const std::shared_ptr<Components>& self, const std::string& input, const Result& top,
                        const std::vector<NestedResult>& list, const std::string& parentWhere) {
    return Value::Generated(list.size(), [self, &input, &top, &list, parentWhere](size_t i) {
      const NestedResult& n = list[i];
      Value c = self->component(NestedItem(input, top, n, parentWhere), n.VerificationMethod);
      if (!n.NestedResults.empty())
        c.add("components", children(self, input, top, n.NestedResults, ParentOfNested(n, parentWhere)));
      return c;
    });
  }

  Value input(const std::string& name, const Result& r) {
    return component(Item{name, r, nullptr, name, {}}, r.PrimaryMethod);
  }

private:
  // bom-refs are unique in a BOM; the same place twice (a package listed
  // twice) gets a counted suffix, in document order.
  std::string uniqueRef(const std::string& where) {
    std::string ref = where;
    for (int n = 2; !refs_.insert(ref).second; ++n) ref = where + "#" + std::to_string(n);
    return ref;
  }
  std::set<std::string> refs_;
};

class CycloneDXFormatter final : public Formatter {
public:
  explicit CycloneDXFormatter(ReportOrigin origin) : origin_(std::move(origin)) {}

  Status Format(Writer& w, const std::string& artifact, const Result& result) override {
    return write(w, {{artifact, result}});
  }

  Status FormatMultiple(Writer& w, const ResultMap& results) override { return write(w, InputsOf(results)); }

private:
  Status write(Writer& w, const std::vector<Input>& inputs) const {
    Sha256Writer content;
    TRY_STATUS(doc::WriteJSON(content, bom(inputs, "")));
    std::string serial = "urn:uuid:" + NameBasedUUID(kUUIDNamespaceURL, "urn:sha256:" + content.hex());
    return doc::WriteJSON(w, bom(inputs, serial));
  }

  Value bom(const std::vector<Input>& inputs, const std::string& serial) const {
    auto parts = std::make_shared<Components>();
    Value tool = Value::Object().add("type", Value::String("application")).add("name", Value::String(origin_.toolName));
    if (!origin_.toolVersion.empty()) tool.add("version", Value::String(origin_.toolVersion));
    Value metadata = Value::Object();
    if (origin_.timestamp) metadata.add("timestamp", Value::String(UTCTimestamp(*origin_.timestamp)));
    metadata.add("tools", Value::Object().add("components", Value::Array().push(std::move(tool))));

    Value components = Value::Array();
    if (inputs.size() == 1) {
      const auto& e = inputs[0];
      metadata.add("component", parts->input(e.name, e.result));
      components = Components::children(parts, e.name, e.result, e.result.NestedResults, e.name);
    } else {
      Value set = Value::Object()
                      .add("type", Value::String("application"))
                      .add("bom-ref", Value::String("tessary:analysis"))
                      .add("name", Value::String("tessary analysis of " + std::to_string(inputs.size()) + " paths"));
      metadata.add("component", std::move(set));
      components = Value::Generated(inputs.size(), [parts, &inputs](size_t i) {
        const auto& e = inputs[i];
        Value c = parts->input(e.name, e.result);
        if (!e.result.NestedResults.empty())
          c.add("components", Components::children(parts, e.name, e.result, e.result.NestedResults, e.name));
        return c;
      });
    }
    metadata.add("properties", Value::Array().push(property("tessary:coverage", doc::JSONNumber(CoverageOf(inputs)))));

    Value v = Value::Object()
                  .add("$schema", Value::String("http://cyclonedx.org/schema/bom-1.5.schema.json"))
                  .add("bomFormat", Value::String("CycloneDX"))
                  .add("specVersion", Value::String("1.5"));
    if (!serial.empty()) v.add("serialNumber", Value::String(serial));
    return v.add("version", Value::Int(1)).add("metadata", std::move(metadata)).add("components", std::move(components));
  }

  ReportOrigin origin_;
};

}  // namespace

std::unique_ptr<Formatter> NewCycloneDXFormatter(const ReportOrigin& origin) {
  return std::make_unique<CycloneDXFormatter>(origin);
}

}  // namespace tessary::formatter
