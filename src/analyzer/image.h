#pragma once
// The coverage of a container image from what its layers yielded.

#include <vector>

#include "analyzer/python_env.h"

namespace tessary::analyzer {

// Sets the image's coverage and, where a rule says so, its details: from the
// Python packages of `summaries` when they list any (each name-version once,
// its first occurrence deciding), else from the Java and Python artifacts
// among the nested results at any depth; otherwise both stay as they are.
void applyImageCoverage(const std::vector<PythonVerificationSummary>& summaries, Result& result);

}  // namespace tessary::analyzer
