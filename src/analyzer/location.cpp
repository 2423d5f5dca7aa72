#include "analyzer/result.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::analyzer {
namespace {

void prefixBelow(std::vector<NestedResult>& nested, const std::string& prefix) {
  for (auto& n : nested) {
    if (!n.Location.empty()) n.Location = prefix + n.Location;
    prefixBelow(n.NestedResults, prefix);
  }
}

// Every location below the input is relative to it, at any depth: the steps
// of the items in between were put in front as each level placed its items.
void anchorBelow(std::vector<NestedResult>& nested, const std::string& input, const std::string& dir) {
  for (auto& n : nested) {
    if (!n.Location.empty()) n.Location = (n.Location.front() == '/' ? dir : input) + n.Location;
    anchorBelow(n.NestedResults, input, dir);
  }
}

}  // namespace

std::string InArchive(std::string_view member) { return "!/" + std::string(member); }

TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
std::string InDirectory(std::string_view relative) { return "/" + std::string(relative); }
TESSARY_GCC12_STRING_FALSE_POSITIVE_END

void placeNested(NestedResult& n, const std::string& step, const std::string& analysed) {
  n.Location = step;
  n.AnalysedPath = analysed.empty() ? n.Path : analysed;
  prefixBelow(n.NestedResults, step);
}

void AnchorLocations(Result& result, const std::string& input) {
  // Only a step into a directory starts with a plain slash; "dir/" given on
  // the command line then reads "dir/lib/a.jar", not "dir//lib/a.jar".
  std::string dir = input;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  anchorBelow(result.NestedResults, input, dir);
}

}  // namespace tessary::analyzer
