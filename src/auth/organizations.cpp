/*
 * Runs orvcli to list organizations and turns its JSON answer into a list of non-empty names.
 * Failures to run, log in or parse each get their own error, and an answer without a list yields
 * an empty result.
 */
#include "auth/organizations.h"

#include "auth/orvcli_texts.h"
#include "platform/json_read.h"
#include "platform/process.h"

namespace tessary::auth {

Expected<std::vector<std::string>> GetAvailableOrganizations(const Ctx& ctx) {
  if (LookPath(kOrvcli).empty()) return Fail("orvcli not found in PATH");
  auto run = RunProcess(ctx, {kOrvcli, "iam", "organizations", "list", "-o", "json"});
  if (!run.ok()) {
    // The login texts count only when orvcli ran and exited with a failure; an error without
    // ExitError is reported as it is.
    if (run.error.find<ExitError>() && reportsNotAuthenticated(run.output.err))
      return Fail("not authenticated with orvcli");
    return Fail(Error::Wrap(run.error, "failed to list organizations"));
  }
  const char* failure = "failed to parse organizations";
  auto doc = ParseJSON(run.output.out);
  if (!doc) return Fail(Error::Wrap(doc.error(), failure));
  if (!doc->is_object()) return Fail(Error::Wrap(Error::New("organizations answer is not an object"), failure));
  auto items = doc->find("items");
  // A missing or null list is an empty one, as a Go reader takes it.
  if (items == doc->end() || items->is_null()) return std::vector<std::string>{};
  if (!items->is_array()) return Fail(Error::Wrap(Error::New("\"items\" is not a list"), failure));
  std::vector<std::string> names;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto name = item.find("name");
    if (name == item.end()) continue;
    // A missing name skips the item, but a name of another type, null included, fails the whole
    // call and drops the names gathered so far.
    if (!name->is_string())
      return Fail(Error::Wrap(Error::New(std::string("type must be string, but is ") + name->type_name()), failure));
    if (!name->get_ref<const std::string&>().empty()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace tessary::auth
