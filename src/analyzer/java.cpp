#include "analyzer/analyzer.h"

namespace tessary::analyzer {

// Not yet analysed: answers a clear error instead of a wrong result.
Expected<Result> Analyzer::analyzeJavaArtifact(const Ctx&, const std::string&) { return Fail(notSupportedYet("Java")); }

}  // namespace tessary::analyzer
