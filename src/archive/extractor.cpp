#include "archive/extractor.h"

#include "platform/writer.h"

namespace tessary::archive {

ExtractorOption WithVerbose(bool verbose) {
  return [verbose](Extractor& e) { e.verbose_ = verbose; };
}

ExtractorOption WithContext(Ctx ctx) {
  return [ctx = std::move(ctx)](Extractor& e) { e.ctx_ = ctx; };
}

Extractor Extractor::NewExtractor(const std::vector<ExtractorOption>& options) {
  Extractor e;
  for (const auto& o : options) o(e);
  return e;
}

void Extractor::warn(const std::string& text) const {
  if (verbose_) Stdout().write(text);
}

void CleanupExtractedFiles(const std::vector<ExtractedFile>& files) {
  for (const auto& f : files) {
    if (f.Cleanup) f.Cleanup();
  }
}

}  // namespace tessary::archive
