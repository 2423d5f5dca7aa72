#pragma once
// Small helpers shared by the archive analyses (ZIP, TAR, APK, directories).

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "analyzer/analyzer.h"
#include "analyzer/result.h"
#include "platform/error.h"

namespace tessary::analyzer {

// Writes `text` straight to standard output (not through the spinner) when
// the analyzer is verbose.
void printVerbose(const Analyzer& analyzer, std::string_view text);

template <class... Args>
void printVerbosef(const Analyzer& analyzer, fmt::format_string<Args...> format, Args&&... args) {
  if (analyzer.verbose()) printVerbose(analyzer, fmt::format(format, std::forward<Args>(args)...));
}

// Runs `fn` on a new thread and waits for it. Analyses that recurse on the
// calling thread use it so that a deep chain of nested archives does not
// exhaust one thread's stack. Fails only when no thread can be started.
Error runOnFreshStack(const std::function<void()>& fn);

}  // namespace tessary::analyzer
