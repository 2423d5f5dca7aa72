#include "analyzer/analyzer.h"

namespace tessary::analyzer {

// Until signature files are verified with cosign, the step records nothing.
void Analyzer::performSignatureVerification(const Ctx&, const std::string&, Result&) {}

Result Analyzer::mergeVerificationMethods(const Result&, const Result& analysisResult) const { return analysisResult; }

}  // namespace tessary::analyzer
