#pragma once
// Cloudsmith through its package-listing API. Internal to the inventory
// folder; exposed for tests.

#include <string>
#include <vector>

#include "inventory/generator.h"

namespace tessary::inventory {

// One package of the listing; only the members the generators read.
struct CloudsmithPackage {
  std::string name, version, format, fullyQualifiedName;
  std::string identifierName, identifierGroupId, identifierArchitecture;
};

// Reads the API's answer, an array of packages. A member of the wrong kind
// fails the answer; null stands for an absent member.
Expected<std::vector<CloudsmithPackage>> ParseCloudsmithPackages(std::string_view body);

// Organisation/repository pairs known to need an API key: listing them
// without one prints advice in verbose mode.
bool IsKnownPrivateRepository(const std::string& organization, const std::string& repository);

}  // namespace tessary::inventory
