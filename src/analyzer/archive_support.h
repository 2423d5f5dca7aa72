#pragma once
// Small helpers shared by the archive analyses (ZIP, TAR, APK, directories).

#include <functional>
#include <string>

#include "analyzer/analyzer.h"
#include "analyzer/result.h"
#include "platform/error.h"

namespace tessary::analyzer {

// Runs `fn` on a new thread and waits for it. Analyses that recurse on the
// calling thread use it so that a deep chain of nested archives does not
// exhaust one thread's stack. Fails only when no thread can be started.
Error runOnFreshStack(const std::function<void()>& fn);

}  // namespace tessary::analyzer
