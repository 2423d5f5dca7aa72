#pragma once
// What an analysis kept in the cache on top of the answers it rests on (an
// image layer's, a whole archive's) depends on besides its input's bytes.

#include <string>
#include <string_view>

namespace tessary::analyzer {

class Analyzer;

// A key over every setting such an analysis depends on: which repository
// answers and what its signatures must name, how deep the input lies (the
// nesting limit), the limits that end an analysis, whether signature files
// beside an archive are read, where the local Maven repository that names
// archives without coordinates lies, and the build of tessary. `kind` and
// `format` name the kind of entry and its format.
std::string KeptAnalysisSettings(const Analyzer& analyzer, std::string_view kind, int format);

}  // namespace tessary::analyzer
