#include "auth/organizations.h"

#include <nlohmann/json.hpp>

#include "auth/orvcli_texts.h"
#include "platform/process.h"

namespace tessary::auth {

Expected<std::vector<std::string>> GetAvailableOrganizations(const Ctx& ctx) {
  if (LookPath(kOrvcli).empty()) return Fail("orvcli not found in PATH");
  auto run = RunProcess(ctx, {kOrvcli, "iam", "organizations", "list", "-o", "json"});
  if (!run.ok()) {
    if (run.error.find<ExitError>() && reportsNotAuthenticated(run.output.err))
      return Fail("not authenticated with orvcli");
    return Fail(Error::Wrap(run.error, "failed to list organizations"));
  }
  std::vector<std::string> names;
  try {
    auto doc = nlohmann::json::parse(run.output.out);
    if (!doc.is_object()) throw nlohmann::json::type_error::create(302, "organizations answer is not an object", nullptr);
    auto items = doc.value("items", nlohmann::json::array());
    if (!items.is_array()) throw nlohmann::json::type_error::create(302, "\"items\" is not a list", nullptr);
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      auto name = item.value("name", std::string{});
      if (!name.empty()) names.push_back(name);
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Wrap(Error::New(e.what()), "failed to parse organizations"));
  }
  return names;
}

}  // namespace tessary::auth
