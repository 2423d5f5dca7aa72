#pragma once
// The organisations the user can reach through the vendor CLI `orvcli`.

#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tessary::auth {

// Names from `orvcli iam organizations list -o json`, in the order received,
// items without a name skipped. Fails with "orvcli not found in PATH",
// "not authenticated with orvcli", "failed to list organizations: ..." or
// "failed to parse organizations: ...".
Expected<std::vector<std::string>> GetAvailableOrganizations(const Ctx& ctx);

}  // namespace tessary::auth
