// A wheel's METADATA headers and the names of wheels: a name and version, or
// an error.
#include <sstream>
#include <string>

#include "../support.h"
#include "python/wheel.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(tessary::fuzz::AsText(data, size));
  std::istringstream in(text);
  if (auto info = tessary::python::parseMetadataFile(in)) {
    Check(!info->Name.empty() && !info->Version.empty(), "METADATA accepted without a name or a version");
  } else {
    Check(!info.error().message().empty(), "an error without a text");
  }
  // The same bytes as a file name or a URL.
  (void)tessary::python::isValidWheelFilename(text);
  (void)tessary::python::extractPythonPackageInfo(text);
  return 0;
}
