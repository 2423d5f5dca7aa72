#pragma once
// What the SARIF and CycloneDX reports share: every analysed item with the
// place the user finds it, texts freed of the analysis' temporary paths, the
// input as a URI, and time stamps. Internal to the formatter folder.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analyzer/result.h"
#include "formatter/formatter.h"

namespace tessary::formatter {

// The results a report covers, by reference (a report of one result does
// not copy its tree): one input, or several in command-line order.
struct Input {
  const std::string& name;
  const analyzer::Result& result;
};
std::vector<Input> InputsOf(const ResultMap& results);

// The coverage every report gives: one input's headline, or the tally of
// several; and the items behind it.
double CoverageOf(const std::vector<Input>& inputs);
analyzer::ItemCount ItemsOf(const std::vector<Input>& inputs);

// One item of a result's tree, top-level input included (`nested` null).
struct Item {
  const std::string& input;            // the path as given
  const analyzer::Result& top;         // the input's result
  const analyzer::NestedResult* nested;
  std::string where;                   // the location, or for a package "<parent> (<coordinates>)"
  std::string analysedPath;            // the copy the analysis read, when it is not `where`

  double coverage() const { return nested ? nested->VerificationCoverage : top.VerificationCoverage; }
  const std::string& coordinates() const { return nested ? nested->Coordinates : top.Coordinates; }
  const std::string& details() const { return nested ? nested->Details : top.Details; }
  const std::string& sha256() const { return nested ? nested->SHA256 : top.SHA256; }
  const std::vector<analyzer::VerificationMethod>& methods() const {
    return nested ? nested->VerificationMethods : top.VerificationMethods;
  }
  const std::vector<analyzer::VerificationError>& errors() const {
    return nested ? nested->VerificationErrors : top.VerificationErrors;
  }
  // `text` with the temporary copy's path replaced by `where`, so that the
  // same input always gives the same report.
  std::string scrub(const std::string& text) const;
};

// The item for `n`, found below `parentWhere` (the place of the archive or
// input that holds it).
Item NestedItem(const std::string& input, const analyzer::Result& top, const analyzer::NestedResult& n,
                const std::string& parentWhere);
// Where the items below `n` lie: its own location, or for an item without one
// (a package) its parent's.
const std::string& ParentOfNested(const analyzer::NestedResult& n, const std::string& parentWhere);

// Calls `visit` for the input, then for every nested item depth first.
void ForEachItem(const std::string& input, const analyzer::Result& result, const std::function<void(const Item&)>& visit);

// Where a result's input is, as a URI reference: a local file or directory
// (an image tarball's file too), a remote artifact's URL, else the text as
// given, encoded (an image reference).
std::string InputURI(const std::string& input, const analyzer::Result& result);

// "2027-01-02T13:00:00Z".
std::string UTCTimestamp(int64_t seconds);

}  // namespace tessary::formatter
