/*
 * Gets pull tokens by running orvcli and keeps them in memory per ecosystem. GetCredentials takes
 * the lock and answers from the two maps while the stored pair is fresh; otherwise
 * requestPullToken runs the command, checks the answer and stores pair and expiry together. Known
 * failure texts on standard error become advice to the user, and nothing is stored until every
 * check has passed.
 */
#include "auth/orvcli.h"

#include "auth/orvcli_texts.h"
#include "config/endpoints.h"
#include "platform/json_read.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tessary::auth {
namespace {

struct PullToken {
  std::string identity;
  std::string token;
};

// Reads {"identity_id": "...", "token": "..."}; other members are ignored.
Expected<PullToken> parsePullToken(const std::string& out) {
  TRY_ASSIGN(const nlohmann::json doc, ParseJSONObject(out));
  // A missing or null member leaves its field empty here; requestPullToken rejects empty fields
  // afterwards, with a message for each.
  PullToken t;
  for (auto [key, field] : {std::pair{"identity_id", &t.identity}, std::pair{"token", &t.token}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("member \"") + key + "\" is not a text");
    *field = it->get<std::string>();
  }
  return t;
}

}  // namespace

// A null `diagnostics` is replaced, so the verbose calls below can dereference the pointer without
// a check.
OrvcliCredentialProvider::OrvcliCredentialProvider(std::shared_ptr<const Diagnostics> diagnostics, std::string parent)
    : diagnostics_(diagnostics ? std::move(diagnostics) : QuietDiagnostics()), parent_(std::move(parent)) {}

bool OrvcliCredentialProvider::IsAvailable() const { return !LookPath(executable_).empty(); }

Expected<CredentialRef> OrvcliCredentialProvider::GetCredentials(const Ctx& ctx, const std::string& ecosystem) {
  // Held while orvcli runs, so a slow request for one ecosystem also holds up callers for another,
  // even those whose pair is cached. The mutex is not recursive: requestPullToken must not lock it
  // again.
  std::lock_guard lock(tokenLock_);
  auto cached = credCache_.find(ecosystem);
  auto expiry = tokenExpiration_.find(ecosystem);
  // A pair stored at 12:00 expires at 12:55 and is served while the clock is before 12:50; from
  // 12:50 on a new one is requested.
  if (cached != credCache_.end() && expiry != tokenExpiration_.end() && now_() < expiry->second - kRenewalMargin) {
    diagnostics_->verbose("Returning cached credentials for " + ecosystem + " ecosystem\n");
    return cached->second;
  }
  return requestPullToken(ctx, ecosystem);
}

// Runs with tokenLock_ held.
Expected<CredentialRef> OrvcliCredentialProvider::requestPullToken(const Ctx& ctx, const std::string& ecosystem) {
  if (LookPath(executable_).empty()) return Fail("orvcli not found in PATH: Install orvcli from " + endpoints::OrvcliWebPageURL());
  if (ecosystem.empty()) return Fail("ecosystem is required for orvcli token provider");
  diagnostics_->verbose("Getting library ecosystem credentials for " + ecosystem + " with parent " + parent_ + "\n");

  auto run = RunProcess(ctx, {executable_, "auth", "pull-token", "--library-ecosystem=" + ecosystem,
                              "--parent=" + parent_, "-o", "json"});
  if (!run.ok()) {
    // No ExitError means there is no exit status to explain, so standard error is not searched for
    // known texts.
    if (!run.error.find<ExitError>()) return Fail(Error::Wrap(run.error, "failed to get credentials from orvcli"));
    const std::string& stderrText = run.output.err;
    if (reportsNotAuthenticated(stderrText)) return Fail("orvcli authentication required: Run 'orvcli auth login' first");
    // The same text has two causes: with a parent set, that name was not found; without one,
    // orvcli needs a parent to be named.
    if (strings::Contains(stderrText, kNoOrganizationFound)) {
      if (!parent_.empty())
        return Fail("parent organization '" + parent_ +
                    "' not found: Run 'orvcli iam organizations list' to see available organizations");
      return Fail(
          "parent organization required: Use --parent flag or run 'orvcli iam organizations list' to see available "
          "organizations");
    }
    return Fail(Error::WithCause("failed to get credentials from orvcli: " + run.error.message() +
                                     ", stderr: " + strings::TrimSpace(stderrText),
                                 run.error));
  }

  auto parsed = parsePullToken(run.output.out);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "failed to parse credentials JSON"));
  if (parsed->token.empty()) return Fail("received empty token from orvcli");
  if (parsed->identity.empty()) return Fail("received empty identity_id from orvcli");

  auto pair = std::make_shared<const CredentialPair>(CredentialPair{parsed->identity, parsed->token});
  // Both maps must be written together, since GetCredentials needs an entry in each to count a
  // pair as cached. The lifetime runs from the end of the orvcli run.
  credCache_[ecosystem] = pair;
  tokenExpiration_[ecosystem] = now_() + kTokenLifetime;
  diagnostics_->verbose("Successfully obtained credentials (identity_id: " + parsed->identity + ") from orvcli\n");
  return CredentialRef(pair);
}

std::shared_ptr<OrvcliCredentialProvider> NewOrvcliCredentialProvider(std::shared_ptr<const Diagnostics> diagnostics,
                                                                       const std::string& parent) {
  return std::make_shared<OrvcliCredentialProvider>(std::move(diagnostics), parent);
}

}  // namespace tessary::auth
