#pragma once
// What tessary reads from the vendor CLI's standard error, in one place.

#include <string>

namespace tessary::auth {

inline constexpr const char* kOrvcli = "orvcli";

// orvcli reports a missing login with one of these texts.
inline bool reportsNotAuthenticated(const std::string& stderrText) {
  return stderrText.find("not authenticated") != std::string::npos ||
         stderrText.find("no auth token") != std::string::npos;
}

inline constexpr const char* kNoOrganizationFound = "No organization found";

}  // namespace tessary::auth
