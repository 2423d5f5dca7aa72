// Archives through the analysis as a user hands them over: the first byte
// picks the kind by file name (ZIP, JAR, WAR, wheel, TAR, tar.gz), the rest is
// the file. Nested archives are unpacked into temporaries and analysed in
// turn; a result or an error, and no temporary left behind.
#include <array>

#include "../support.h"
#include "analyzer/analyzer.h"
#include "platform/context.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto analyzer = tessary::analyzer::Analyzer::NewAnalyzer();
  static const std::array<const char*, 6> names = {"input.zip", "demo-1.0.jar", "app.war",
                                                   "demo_pkg-1.0-py3-none-any.whl", "input.tar", "input.tar.gz"};
  if (size == 0) return 0;
  tessary::fuzz::Scratch scratch;
  std::string path = scratch.write(names[data[0] % names.size()], tessary::fuzz::AsText(data + 1, size - 1));
  auto result = analyzer->Analyze(tessary::Ctx::Background(), path);
  if (!result) Check(!result.error().message().empty(), "an error without a text");
  return 0;
}
