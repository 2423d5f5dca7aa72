// SPDX JSON documents and the vendor checks made on them: a document or an
// error, and each package's check answers without failing.
#include "../support.h"
#include "sbom/spdx.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sbom = tessary::sbom::decodeSBOM(tessary::fuzz::AsText(data, size));
  if (!sbom) {
    Check(!sbom.error().message().empty(), "an error without a text");
    return 0;
  }
  (void)tessary::sbom::isSBOMCreatedByOrvane(*sbom);
  for (const auto& package : sbom->Packages) {
    if (auto detail = tessary::sbom::isPackageRebuiltByOrvane(package)) {
      Check(!detail->Indicator.empty(), "a package counted as the vendor's without an indicator");
    }
  }
  return 0;
}
