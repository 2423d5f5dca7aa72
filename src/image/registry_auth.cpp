/*
 * Turns a registry's WWW-Authenticate challenges into values for the Authorization header.
 * ParseChallenges splits header values into schemes and parameters, and authorize answers one such
 * challenge with Basic credentials, a configured registry token, or a Bearer token from the cache
 * or from fetchToken. The cache is shared between threads under mu_, which is released while a
 * token is being fetched. After the registry refuses a cached token, forget has to run before the
 * next authorize, or the same token comes back.
 */
#include "image/registry_auth.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "image/errors.h"
#include "image/transfer.h"
#include "platform/http.h"
#include "platform/base64.h"
#include "platform/strings.h"

namespace tessary::image {
namespace {

// Upper bound, 1 MiB, handed to readAll for the token service's answer.
constexpr size_t kMaxTokenResponse = 1u << 20;

// Form values as the token service reads them.
std::string queryEscape(std::string_view s) { return strings::PercentEncode(s, "-_.~"); }

// A missing parameter counts as empty: realm "r", no service and scope "repository:a:pull" give
// "r||repository:a:pull". The scope is the caller's, not the one in the challenge.
std::string cacheKey(const Challenge& c, const std::string& scope) {
  auto get = [&](const char* k) {
    auto it = c.params.find(k);
    return it == c.params.end() ? std::string() : it->second;
  };
  return get("realm") + "|" + get("service") + "|" + scope;
}

}  // namespace

std::vector<Challenge> ParseChallenges(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  for (const auto& v : values) {
    size_t i = 0;
    // Commas count as space here, so empty list elements and the separators between parameters are
    // skipped alike.
    auto skipSpace = [&] {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
    };
    skipSpace();
    size_t start = i;
    while (i < v.size() && v[i] != ' ') ++i;
    Challenge c;
    c.scheme = strings::ToLower(v.substr(start, i - start));
    // A blank value, or one made only of separators, adds no challenge.
    if (c.scheme.empty()) continue;
    // key=value or key="quoted value", separated by commas.
    while (i < v.size()) {
      skipSpace();
      size_t k = i;
      while (i < v.size() && v[i] != '=' && v[i] != ',') ++i;
      // Lower-case keys let the later lookups of "realm" and "service" match whatever case the
      // registry sends.
      std::string key = strings::ToLower(strings::TrimSpace(v.substr(k, i - k)));
      // A word without "=" ends this value; the parameters read so far are kept.
      if (i >= v.size() || v[i] != '=') break;
      ++i;
      std::string value;
      if (i < v.size() && v[i] == '"') {
        for (++i; i < v.size() && v[i] != '"'; ++i) {
          // A backslash takes the next character literally, so an escaped quote does not end the
          // value.
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value += v[i];
        }
        // Steps over the closing quote. If the quote is missing, i ends up past the end, which the
        // loop conditions treat as finished.
        ++i;
      } else {
        size_t s = i;
        while (i < v.size() && v[i] != ',') ++i;
        value = strings::TrimSpace(v.substr(s, i - s));
      }
      // A repeated key keeps its last value.
      c.params[key] = value;
    }
    out.push_back(std::move(c));
  }
  return out;
}

Authenticator::Authenticator(Credentials credentials, std::optional<Ctx> boundTo)
    : credentials_(std::move(credentials)), boundTo_(std::move(boundTo)) {}

// The scheme is compared in lower case, as ParseChallenges leaves it. Basic needs at least one of
// user name and password; a Bearer challenge can go on without a login, since fetchToken can ask
// anonymously.
Expected<std::string> Authenticator::authorize(const Ctx& ctx, const Challenge& challenge, const std::string& scope) {
  if (challenge.scheme == "basic") {
    if (credentials_.username.empty() && credentials_.password.empty())
      return Fail(MakeError(ErrorKind::Unauthorized, "authentication required: the registry asks for a login and none is stored (401 Unauthorized)"));
    return "Basic " + EncodeBase64(credentials_.username + ":" + credentials_.password);
  }
  if (challenge.scheme != "bearer")
    return Fail(MakeError(ErrorKind::Unauthorized, "authentication required: unsupported challenge \"" + challenge.scheme + "\""));
  // A configured registry token goes first: it bypasses the cache and the token service, so forget
  // has no effect on it.
  if (!credentials_.registryToken.empty()) return "Bearer " + credentials_.registryToken;
  std::string key = cacheKey(challenge, scope);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = tokens_.find(key); it != tokens_.end()) return "Bearer " + it->second;
  }
  // Fetched outside the lock: two threads may both fetch, and the later one wins the cache.
  TRY_ASSIGN(auto token, fetchToken(ctx, challenge, scope));
  // Only a successful fetch gets here, so failures are not cached and the next call tries again.
  std::lock_guard<std::mutex> lock(mu_);
  tokens_[key] = token;
  return "Bearer " + token;
}

// Builds the same key as authorize, so it must get the same challenge and scope. An absent token
// is no error.
void Authenticator::forget(const Challenge& challenge, const std::string& scope) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_.erase(cacheKey(challenge, scope));
}

// Asks the realm for a token, by POST when an identity token is stored and otherwise by GET, with
// Basic credentials if there are any. It leaves the cache to authorize.
Expected<std::string> Authenticator::fetchToken(const Ctx& ctx, const Challenge& challenge, const std::string& scope) {
  auto realm = challenge.params.find("realm");
  if (realm == challenge.params.end() || realm->second.empty())
    return Fail(MakeError(ErrorKind::Other, "the registry's Bearer challenge names no realm"));
  // The realm comes from the registry's header, so its scheme is checked before any request is
  // built from it.
  auto realmURL = http::ParseURL(realm->second);
  if (!realmURL || (realmURL->scheme != "https" && realmURL->scheme != "http"))
    return Fail(MakeError(ErrorKind::Other, "the registry's token realm \"" + http::URLWithoutQuery(realm->second) + "\" is not an HTTP URL"));
  std::string service;
  if (auto it = challenge.params.find("service"); it != challenge.params.end()) service = it->second;

  HttpRequest req;
  req.boundTo = boundTo_;
  if (!credentials_.identityToken.empty()) {
    // An identity token is an OAuth refresh token, exchanged by POST.
    req.method = "POST";
    req.url = realm->second;
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    req.body = "grant_type=refresh_token&client_id=tessary&service=" + queryEscape(service) + "&scope=" +
               queryEscape(scope) + "&refresh_token=" + queryEscape(credentials_.identityToken);
  } else {
    // A realm may already carry a query: one ending in "?a=1" is continued with "&", one without
    // with "?".
    std::string sep = realm->second.find('?') == std::string::npos ? "?" : "&";
    req.url = realm->second + sep + "service=" + queryEscape(service) + "&scope=" + queryEscape(scope);
    if (!credentials_.username.empty() || !credentials_.password.empty())
      req.headers.push_back({"Authorization", "Basic " + EncodeBase64(credentials_.username + ":" + credentials_.password)});
  }
  auto resp = Send(ctx, req);
  // Keeps the kind of the underlying error, so callers can still tell the failures apart.
  if (!resp) return Fail(MakeError(KindOf(resp.error()), "fetching a registry token: " + resp.error().message(), resp.error()));
  int status = (*resp)->status();
  // These two statuses mean refused credentials and become Unauthorized; any other status except
  // 200 becomes Other.
  if (status == 401 || status == 403)
    return Fail(MakeError(ErrorKind::Unauthorized, "authentication required: the token service " + http::URLWithoutQuery(realm->second) +
                                                       " refused the credentials (" + std::to_string(status) +
                                                       (status == 401 ? " Unauthorized)" : " Forbidden)")));
  if (status != 200)
    return Fail(MakeError(ErrorKind::Other, "fetching a registry token from " + http::URLWithoutQuery(realm->second) +
                                                ": unexpected status " + std::to_string(status)));
  TRY_ASSIGN(auto body, (*resp)->readAll(kMaxTokenResponse));
  // With exceptions turned off, malformed JSON gives a discarded value, which ends in the "without
  // a token" error below.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  std::string token;
  if (!doc.is_discarded() && doc.is_object()) {
    // "token" is preferred; if it is absent, empty or not a string, "access_token" is tried.
    for (const char* k : {"token", "access_token"})
      if (auto it = doc.find(k); it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
        token = it->get<std::string>();
        break;
      }
  }
  if (token.empty())
    return Fail(MakeError(ErrorKind::Other, "the token service " + http::URLWithoutQuery(realm->second) + " answered without a token"));
  return token;
}

}  // namespace tessary::image
