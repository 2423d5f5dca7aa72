// A whole APK package through the analysis: the search for its gzip
// segments, the .PKGINFO scan of the control segment and the unpacking of
// the data segment into a temporary directory. A result or an error, and no
// temporary left behind (checked by the scratch directory).
#include "../support.h"
#include "analyzer/analyzer.h"
#include "platform/context.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto analyzer = tessary::analyzer::Analyzer::NewAnalyzer();
  tessary::fuzz::Scratch scratch;
  std::string path = scratch.write("package.apk", tessary::fuzz::AsText(data, size));
  auto result = analyzer->Analyze(tessary::Ctx::Background(), path);
  if (!result) Check(!result.error().message().empty(), "an error without a text");
  return 0;
}
