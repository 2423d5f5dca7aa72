// maven-metadata.xml documents (entities never expanded): the elements read,
// or an error, and the record built from them.
#include "../support.h"
#include "inventory/generic.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto metadata = tessary::inventory::ParseMavenMetadata(tessary::fuzz::AsText(data, size));
  if (!metadata) {
    Check(!metadata.error().message().empty(), "an error without a text");
    return 0;
  }
  (void)tessary::inventory::extractArtifactFromMetadata(*metadata);
  return 0;
}
