#include "analyzer/analyzer.h"

namespace tessary::analyzer {

// Not yet analysed: answers a clear error instead of a wrong result.
Expected<Result> Analyzer::analyzeApk(const Ctx&, const std::string&) { return Fail(notSupportedYet("APK")); }

}  // namespace tessary::analyzer
