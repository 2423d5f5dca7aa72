/*
 * Configures extractors and cleans up after them. Each option function returns a closure that sets
 * private fields, which the friend declarations in the header allow. NewExtractor starts from the
 * defaults and applies the closures in list order, so the later of two options for the same field
 * wins.
 */
#include "archive/extractor.h"

#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "platform/tempfs.h"

namespace tessary::archive {

ExtractorOption WithDiagnostics(std::shared_ptr<const Diagnostics> diagnostics) {
  return [d = std::move(diagnostics)](Extractor& e) {
    // A null sink leaves the quiet default in place, so warn can use diagnostics_ without a check.
    if (d) e.diagnostics_ = d;
  };
}

ExtractorOption WithContext(Ctx ctx) {
  return [ctx = std::move(ctx)](Extractor& e) { e.ctx_ = ctx; };
}

ExtractorOption WithEntryFilter(std::function<bool(const std::string&)> wanted) {
  return [wanted = std::move(wanted)](Extractor& e) { e.wanted_ = wanted; };
}

ExtractorOption WithBudget(ByteBudget* budget) {
  return [budget](Extractor& e) { e.budget_ = budget; };
}

ExtractorOption WithWriteOrder(std::function<int(const std::string&)> rank) {
  return [rank = std::move(rank)](Extractor& e) { e.rank_ = rank; };
}

ExtractorOption WithFileReady(std::function<void(const ExtractedFile&)> ready) {
  return [ready = std::move(ready)](Extractor& e) { e.ready_ = ready; };
}

ExtractorOption WithDigests(std::function<bool(const std::string&)> wanted) {
  return [wanted = std::move(wanted)](Extractor& e) { e.digests_ = wanted; };
}

ExtractorOption WithParallelWrites(Executor* executor, int lanes) {
  return [executor, lanes](Extractor& e) {
    e.executor_ = executor;
    // A count of 0 or -2 becomes 1, as the extracting thread itself is one lane.
    e.lanes_ = lanes < 1 ? 1 : lanes;
  };
}

Extractor::Extractor() : diagnostics_(QuietDiagnostics()) {}

Extractor Extractor::NewExtractor(const std::vector<ExtractorOption>& options) {
  Extractor e;
  for (const auto& o : options) o(e);
  return e;
}

void Extractor::warn(const std::string& text) const { diagnostics_->verbose(text); }

void CleanupExtractedFiles(const std::vector<ExtractedFile>& files) {
  for (const auto& f : files) {
    // Calling an empty std::function would throw, so records without a Cleanup are passed over.
    if (f.Cleanup) f.Cleanup();
  }
}

}  // namespace tessary::archive
