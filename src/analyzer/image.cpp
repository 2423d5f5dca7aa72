#include "analyzer/analyzer.h"

namespace tessary::analyzer {

// Not yet analysed: answers a clear error instead of a wrong result.
Expected<Result> Analyzer::analyzeImage(const Ctx&, const std::string&) { return Fail(notSupportedYet("container image")); }

}  // namespace tessary::analyzer
