// The JSON answers of the repository services: JFrog AQL results and
// Cloudsmith package lists. A list or an error; each AQL hit's path turned
// into Maven coordinates, as the generator does, answers without failing.
#include "../support.h"
#include "inventory/cloudsmith.h"
#include "inventory/jfrog.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tessary::fuzz::AsText(data, size);
  if (auto hits = tessary::inventory::ParseAQLResponse(text)) {
    for (const auto& hit : *hits) (void)tessary::inventory::parseMavenCoordinatesFromPath(hit.Path, hit.Name);
  } else {
    Check(!hits.error().message().empty(), "an error without a text");
  }
  if (auto packages = tessary::inventory::ParseCloudsmithPackages(text); !packages) {
    Check(!packages.error().message().empty(), "an error without a text");
  }
  return 0;
}
