// SARIF 2.1.0 for code-scanning dashboards: one run of tessary with one rule
// per kind of finding, one result per artifact or package that is not
// proved, and the coverage of the run in its properties.
//
// Levels: the artifact's bytes differ from the vendor's copy, or its
// signature was there and did not verify, is an error (something is wrong
// with the file); the vendor's repository could not be asked is a warning
// (the check did not happen); no evidence is a note (unproven, not wrong).
//
// Locations: a dashboard links to files of the repository, so the physical
// location is the input as given (the WAR, the directory, the image); the
// place inside it ("app.war!/WEB-INF/lib/a.jar") is the result's logical
// location and the key of its fingerprint, with the coordinates, so the same
// finding keeps its identity from run to run.

#include "analyzer/findings.h"
#include "analyzer/package_url.h"
#include "formatter/formatter.h"
#include "formatter/interchange.h"
#include "platform/content_id.h"
#include "platform/document.h"
#include "platform/strings.h"

namespace tessary::formatter {
namespace {

using analyzer::Finding;
using doc::Value;

// The fixed texts of one kind of finding. ruleRecord writes them once into the rule list, while
// resultRecord takes `id`, `level` and `message` for each result.
struct Rule {
  const char* id;
  const char* name;
  const char* level;
  const char* shortText;
  const char* fullText;
  const char* help;
  const char* message;  // what the result says after the item's place
};

// Each rule is a function-local static made of string literals, so the returned reference stays
// valid after the call.
const Rule& ruleOf(Finding f) {
  static const Rule kNotVerified{
      "not-verified", "ArtifactNotVerified", "note", "Artifact not verified as built by Orvane",
      "No evidence shows that Orvane built this artifact from source: no vendor signature verified and no checksum "
      "matched the vendor's copy.",
      "Take the artifact from Orvane's repository, or ask Orvane to rebuild it from source. If Orvane did build it, "
      "keep its signature files beside it (NAME.ovn.sig with NAME.ovn.crt, or NAME.ovn.bundle) or give tessary the "
      "credentials to ask the vendor's repository (--token or orvcli). Run tessary -v -d to see the evidence tried.",
      "not verified as built from source by Orvane"};
  static const Rule kChecksumMismatch{
      "checksum-mismatch", "ChecksumMismatch", "error", "Artifact differs from the vendor's copy",
      "The SHA-256 digest of the artifact differs from that of the copy with the same coordinates in Orvane's "
      "repository: the file was changed or built elsewhere.",
      "Do not ship the artifact as it is. Replace it with the copy from Orvane's repository and rebuild; if it was "
      "meant to differ, find out who changed it before trusting it.",
      "differs from the vendor's copy (checksum mismatch)"};
  static const Rule kSignatureFailed{
      "signature-failed", "SignatureFailed", "error", "Signature did not verify",
      "Signature files for the artifact were found but did not verify against the vendor's identity: the file "
      "changed after it was signed, or the signature is not Orvane's.",
      "Do not use the artifact until its signature verifies. Download the artifact and its signature files again "
      "from Orvane's repository and run tessary again.",
      "has a signature that did not verify"};
  static const Rule kVendorUnreachable{
      "vendor-unreachable", "VendorUnreachable", "warning", "Vendor's repository could not be asked",
      "The vendor's repository refused the request or could not be reached, so the artifact could not be checked.",
      "Check the credentials (--token, ORVCLI_AUTH_TOKEN, or orvcli auth login and --parent), the network and the "
      "proxy settings, then run tessary again.",
      "could not be checked: the vendor's repository refused or could not be reached"};
  // There is no default case, so a compiler that checks enum switches can point out a new Finding
  // without a rule. None shares the not-verified rule here, but findingsOf drops it before a
  // result is made.
  switch (f) {
    case Finding::ChecksumMismatch: return kChecksumMismatch;
    case Finding::SignatureFailed: return kSignatureFailed;
    case Finding::VendorUnreachable: return kVendorUnreachable;
    case Finding::NotVerified:
    case Finding::None: break;
  }
  return kNotVerified;
}

// Gives the place of `f` in kFindings, which is also its place in the driver's rule list because
// write() fills that list in the same order. If the two orders parted, results would point at the
// wrong rule: the third kind in kFindings has to be rule 2.
int ruleIndex(Finding f) {
  int i = 0;
  for (Finding each : analyzer::kFindings) {
    if (each == f) return i;
    ++i;
  }
  return 0;
}

Value text(const std::string& s) { return Value::Object().add("text", Value::String(s)); }

// The level set here is the rule's default, and resultRecord writes the same one on each result.
// The help goes out both as plain text and as Markdown, so its wording has to read well as either.
Value ruleRecord(Finding f) {
  const Rule& r = ruleOf(f);
  return Value::Object()
      .add("id", Value::String(r.id))
      .add("name", Value::String(r.name))
      .add("shortDescription", text(r.shortText))
      .add("fullDescription", text(r.fullText))
      .add("help", Value::Object().add("text", Value::String(r.help)).add("markdown", Value::String(r.help)))
      .add("defaultConfiguration", Value::Object().add("level", Value::String(r.level)))
      .add("properties", Value::Object().add("tags", Value::Array().push(Value::String("supply-chain"))));
}

// One finding: the item and its kind. What the record says is read only
// while the result is written, so the findings of a very large tree cost
// little more than their places.
struct Found {
  Finding finding;
  // Points into the `inputs` vector given to write(), so that vector must neither grow nor go away
  // before the JSON is written.
  const Input* entry;
  // Null for the input itself; otherwise a node of the result tree, which is not copied.
  const analyzer::NestedResult* nested;
  // Copied, because the Item that carried them is gone once the visitor returns.
  std::string where, analysedPath;
};

Value resultRecord(const Found& f) {
  // Rebuilt from the stored places, so that the Item's accessors choose between the nested result
  // and the top one.
  const Item item{f.entry->name, f.entry->result, f.nested, f.where, f.analysedPath};
  const Rule& rule = ruleOf(f.finding);
  const std::string& coordinates = item.coordinates();
  std::string subject = f.where;
  // A package's place may already end in its coordinates, so they are added only when missing:
  // "app.war!/a.jar" with "g:a:1" gives "app.war!/a.jar (g:a:1)", while "app.img (g:a:1)" stays as
  // it is.
  if (!coordinates.empty() && !strings::Contains(f.where, coordinates)) subject += " (" + coordinates + ")";
  // The fingerprint covers place and coordinates but not the kind of finding, so an item that
  // moves from vendor-unreachable to not-verified keeps it. The newline holds the two parts apart.
  // Changing what is hashed would make known findings look new to a dashboard.
  Sha256Writer key;
  (void)key.write(f.where + "\n" + coordinates);
  // The input itself has no NestedResult, so its package URL is made from its name and
  // coordinates.
  std::string purl = f.nested ? analyzer::PackageURL(*f.nested) : analyzer::PackageURL(item.input, coordinates);

  // Details and messages may name the temporary copy that was read, so they pass through scrub,
  // which puts the item's place there instead.
  Value evidence = Value::Array();
  for (const auto& m : item.methods())
    evidence.push(Value::Object()
                      .add("type", Value::String(m.Type))
                      .add("location", Value::String(m.Location))
                      .add("details", Value::String(item.scrub(m.Details))));
  Value errors = Value::Array();
  for (const auto& e : item.errors())
    errors.push(Value::Object()
                    .add("type", Value::String(e.Type))
                    .add("message", Value::String(item.scrub(e.Message)))
                    .add("remediation", Value::String(e.Remediation)));
  Value properties = Value::Object();
  properties.add("coverage", Value::Number(item.coverage())).add("location", Value::String(f.where));
  if (!coordinates.empty()) properties.add("coordinates", Value::String(coordinates));
  if (!purl.empty()) properties.add("purl", Value::String(purl));
  properties.add("details", Value::String(item.scrub(item.details()))).add("evidence", std::move(evidence));
  if (errors.size() > 0) properties.add("errors", std::move(errors));

  // Findings inside one input share this URI, since it is made from the input and not from the
  // item.
  Value location = Value::Object().add(
      "physicalLocation",
      Value::Object().add("artifactLocation",
                          Value::Object().add("uri", Value::String(InputURI(item.input, item.top)))));
  // For the input itself `where` equals the input, and a logical location would add nothing.
  if (f.where != item.input)
    location.add("logicalLocations", Value::Array().push(Value::Object()
                                                             .add("fullyQualifiedName", Value::String(f.where))
                                                             .add("kind", Value::String("module"))));
  // `ruleId`, `ruleIndex` and `level` come from the same finding and so agree. The closing full
  // stop is added here, so a rule's message must not bring its own.
  return Value::Object()
      .add("ruleId", Value::String(rule.id))
      .add("ruleIndex", Value::Int(ruleIndex(f.finding)))
      .add("level", Value::String(rule.level))
      .add("message", text(subject + ": " + rule.message + "."))
      .add("locations", Value::Array().push(std::move(location)))
      .add("partialFingerprints", Value::Object().add("tessaryArtifact/v1", Value::String(key.hex())))
      .add("properties", std::move(properties));
}

// Lists the findings in report order: input by input, and within each the input before its nested
// items.
std::vector<Found> findingsOf(const std::vector<Input>& inputs) {
  std::vector<Found> out;
  // `e` must stay a reference: its address is stored in Found, and the address of a loop copy
  // would dangle.
  for (const auto& e : inputs) {
    ForEachItem(e.name, e.result, [&](const Item& item) {
      Finding finding = item.nested ? analyzer::FindingOf(*item.nested) : analyzer::FindingOf(e.name, e.result);
      if (finding != Finding::None) out.push_back({finding, &e, item.nested, item.where, item.analysedPath});
    });
  }
  return out;
}

class SARIFFormatter final : public Formatter {
public:
  explicit SARIFFormatter(ReportOrigin origin) : origin_(std::move(origin)) {}

  Status Format(Writer& w, const std::string& artifact, const analyzer::Result& result) override {
    // The braces make a vector of one Input that refers to the arguments; it lives until write()
    // returns.
    return write(w, {{artifact, result}});
  }

  Status FormatMultiple(Writer& w, const ResultMap& results) override { return write(w, InputsOf(results)); }

private:
  // Collects the findings, builds the document around them and writes it before returning, because
  // the findings still point into `inputs`.
  Status write(Writer& w, const std::vector<Input>& inputs) const {
    // The generator below holds a share of this list, so copying the generator copies a pointer
    // and not the findings.
    auto found = std::make_shared<std::vector<Found>>(findingsOf(inputs));
    Value rules = Value::Array();
    // Rules are listed for each kind in kFindings, found or not, in the order ruleIndex counts on.
    for (Finding f : analyzer::kFindings) rules.push(ruleRecord(f));
    Value driver = Value::Object().add("name", Value::String(origin_.toolName));
    if (!origin_.toolVersion.empty())
      driver.add("version", Value::String(origin_.toolVersion)).add("semanticVersion", Value::String(origin_.toolVersion));
    driver.add("rules", std::move(rules));

    Value run = Value::Object().add("tool", Value::Object().add("driver", std::move(driver)));
    if (origin_.timestamp)
      run.add("invocations", Value::Array().push(Value::Object()
                                                     .add("executionSuccessful", Value::Bool(true))
                                                     .add("endTimeUtc", Value::String(UTCTimestamp(*origin_.timestamp)))));
    // Only the number of results is settled here; each record is made when its index is asked for.
    // The member is added even with no findings, since SARIF tells a run that found nothing from
    // one without results.
    run.add("results", Value::Generated(found->size(), [found](size_t i) { return resultRecord((*found)[i]); }));
    run.add("properties", summary(inputs));
    return doc::WriteJSON(w, Value::Object()
                                 .add("$schema", Value::String("https://json.schemastore.org/sarif-2.1.0.json"))
                                 .add("version", Value::String("2.1.0"))
                                 .add("runs", Value::Array().push(std::move(run))));
  }

  // The coverage every report gives, for the run and for each input.
  static Value summary(const std::vector<Input>& inputs) {
    Value artifacts = Value::Array();
    for (const auto& e : inputs) {
      analyzer::ItemCount c = analyzer::HeadlineItems(e.result);
      artifacts.push(Value::Object()
                         .add("artifact", Value::String(e.name))
                         .add("coverage", Value::Number(ReportedCoverage(e.result)))
                         .add("verifiedItems", Value::Int(c.verified))
                         .add("totalItems", Value::Int(c.items)));
    }
    // With one input these totals equal its own entry above, since ItemsOf and CoverageOf then use
    // the same headline functions; otherwise they come from the tally.
    analyzer::ItemCount items = ItemsOf(inputs);
    return Value::Object()
        .add("coverage", Value::Number(CoverageOf(inputs)))
        .add("verifiedItems", Value::Int(items.verified))
        .add("totalItems", Value::Int(items.items))
        .add("artifacts", std::move(artifacts));
  }

  ReportOrigin origin_;
};

}  // namespace

// The formatter keeps its own copy of `origin`, so the caller's need not outlive this call.
std::unique_ptr<Formatter> NewSARIFFormatter(const ReportOrigin& origin) {
  return std::make_unique<SARIFFormatter>(origin);
}

}  // namespace tessary::formatter
