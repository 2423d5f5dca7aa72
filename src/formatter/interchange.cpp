/*
 * Walks an input's result tree and gives each item the place where a user finds it, along with the
 * path the analysis read. ForEachItem visits the input itself, then walk goes down the nested
 * results, handing each level's place on so that items without a location can be named after their
 * parent. Inputs and items refer to the caller's names and results instead of copying them, so
 * those must outlive them.
 */
#include "formatter/interchange.h"

#include <ctime>

#include "platform/strings.h"
#include "platform/uri.h"

namespace tessary::formatter {
namespace {

void walk(const std::string& input, const analyzer::Result& top, const std::vector<analyzer::NestedResult>& list,
          const std::string& parentWhere, const std::function<void(const Item&)>& visit) {
  for (const auto& n : list) {
    visit(NestedItem(input, top, n, parentWhere));
    walk(input, top, n.NestedResults, ParentOfNested(n, parentWhere), visit);
  }
}

}  // namespace

std::vector<Input> InputsOf(const ResultMap& results) {
  std::vector<Input> out;
  for (const auto& e : results.entries()) out.push_back({e.name, e.result});
  return out;
}

namespace {

std::vector<const analyzer::Result*> resultsOf(const std::vector<Input>& inputs) {
  std::vector<const analyzer::Result*> out;
  for (const auto& in : inputs) out.push_back(&in.result);
  return out;
}

}  // namespace

double CoverageOf(const std::vector<Input>& inputs) {
  if (inputs.size() == 1) return ReportedCoverage(inputs[0].result);
  return analyzer::TallyArtifacts(resultsOf(inputs)).coverage;
}

analyzer::ItemCount ItemsOf(const std::vector<Input>& inputs) {
  // The same split as in CoverageOf, so that the counts belong to the coverage printed beside
  // them.
  if (inputs.size() == 1) return analyzer::HeadlineItems(inputs[0].result);
  analyzer::Tally t = analyzer::TallyArtifacts(resultsOf(inputs));
  return {t.items, t.verifiedItems};
}

Item NestedItem(const std::string& input, const analyzer::Result& top, const analyzer::NestedResult& n,
                const std::string& parentWhere) {
  std::string where = n.Location;
  // An item without a location is named after its parent: package "g:a:1" in "app.img" becomes
  // "app.img (g:a:1)". Without coordinates its path goes in the brackets.
  if (where.empty()) where = parentWhere + " (" + (n.Coordinates.empty() ? n.Path : n.Coordinates) + ")";
  std::string analysed = n.AnalysedPath.empty() ? n.Path : n.AnalysedPath;
  return Item{input, top, &n, where, analysed == where ? std::string() : analysed};
}

const std::string& ParentOfNested(const analyzer::NestedResult& n, const std::string& parentWhere) {
  // Packages of an environment hold nothing; an archive's items lie below
  // its own location.
  return n.Location.empty() ? parentWhere : n.Location;
}

std::string Item::scrub(const std::string& text) const {
  // Only paths of temporary copies are replaced; a package's name is no path.
  if (analysedPath.empty() || analysedPath.find('/') == std::string::npos) return text;
  std::string out;
  size_t from = 0;
  // With analysedPath "/tmp/7/a.jar" and where "app.war!/a.jar", "bad /tmp/7/a.jar" becomes "bad
  // app.war!/a.jar". The search resumes behind the match in `text`, so replacements are not
  // searched again. An empty analysedPath, turned away above, would match without ever moving on.
  for (size_t at; (at = text.find(analysedPath, from)) != std::string::npos; from = at + analysedPath.size())
    out += text.substr(from, at - from) + where;
  return out + text.substr(from);
}

void ForEachItem(const std::string& input, const analyzer::Result& result, const std::function<void(const Item&)>& visit) {
  visit(Item{input, result, nullptr, input, {}});
  walk(input, result, result.NestedResults, input, visit);
}

std::string InputURI(const std::string& input, const analyzer::Result& result) {
  // Tested before result.Image, so that an image given as a tarball yields the URI of its file,
  // without the prefix.
  for (std::string_view prefix : {"docker-archive:", "tar:"})
    if (strings::HasPrefix(input, prefix)) return uri::FromPath(input.substr(prefix.size()));
  for (std::string_view prefix : {"remote:", "jfrog:"})
    if (strings::HasPrefix(input, prefix)) return std::string(input.substr(prefix.size()));
  if (result.Image || strings::HasPrefix(input, "cloudsmith:")) return uri::PercentEncode(input, "/");
  return uri::FromPath(input);
}

std::string UTCTimestamp(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // 0 seconds gives "1970-01-01T00:00:00Z". If the text did not fit, strftime would return 0 and
  // the result would be empty.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace tessary::formatter
