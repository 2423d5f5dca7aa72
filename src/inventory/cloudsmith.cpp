/*
 * Lists a repository's packages through the Cloudsmith API and turns them into inventory records
 * for Java or Python. NewCloudsmithGenerator checks the reference and the ecosystem and builds the
 * generator. Generate then takes organisation and repository from the stored URL, sends one GET
 * request, and either reports the status as an error or has the body parsed.
 * ParseCloudsmithPackages checks the whole answer before a record is built, so one malformed
 * package fails it all. Generate keeps the packages whose format fits the ecosystem and moves
 * their text into records.
 */
#include "inventory/cloudsmith.h"

#include "inventory/request.h"
#include "platform/json_read.h"
#include "platform/strings.h"
#include "platform/terminal.h"
#include "remote/remote.h"
#include "remote/services.h"

namespace tessary::inventory {
namespace {

using json = nlohmann::json;

// The text member `key` of `obj`: "" when absent or null, an error for any
// other kind.
Expected<std::string> textMember(const json& obj, const char* key, size_t index) {
  // contains() comes first because at() throws on a missing key.
  if (!obj.contains(key)) return std::string();
  const json& value = obj.at(key);
  if (value.is_null()) return std::string();
  if (!value.is_string())
    return Fail(std::string("cannot decode JSON ") + value.type_name() + " into the text \"" + key + "\" of package " +
                std::to_string(index));
  return value.get<std::string>();
}

enum class Ecosystem { Java, Python };

// RepoURL, diagnostics and RequestTimeout come from BaseGenerator; private inheritance keeps that
// base out of the class's public interface.
class CloudsmithGenerator final : public Generator, private BaseGenerator {
public:
  CloudsmithGenerator(BaseGenerator base, std::string path, Ecosystem ecosystem)
      : BaseGenerator(std::move(base)), Path(std::move(path)), ecosystem_(ecosystem) {}

  Expected<Records> Generate(const Ctx& parent) override;

private:
  std::string Path;  // the reference's path after organisation and repository (diagnostics only)
  Ecosystem ecosystem_;
};

Expected<Records> CloudsmithGenerator::Generate(const Ctx& parent) {
  const Diagnostics& d = *diagnostics;
  const bool java = ecosystem_ == Ecosystem::Java;
  d.verbose(std::string(java ? "Generating Java" : "Generating Python") + " inventory from Cloudsmith: " + RepoURL +
            Path + "\n");
  // This deadline covers the whole run, while RequestTimeout is passed separately for the one
  // request.
  Ctx ctx = parent.withTimeout(GenerationTimeout());
  CancelGuard cancelAtEnd(ctx);

  std::string rest = RepoURL;
  const std::string prefix = remote::CloudsmithDownloadBase() + "/public/";
  // A URL under the public download base loses that prefix; other text is split as it stands. What
  // is left, say "org1/repo1/maven", splits into three pieces, of which the first two are used.
  if (strings::HasPrefix(rest, prefix)) rest = rest.substr(prefix.size());
  auto pieces = strings::Split(rest, "/");
  // An empty name is refused like a missing one, since either would leave a gap in the API path
  // built below.
  if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty())
    return Fail("invalid Cloudsmith URL, URL must be in format cloudsmith:<org>/<repo>");
  const std::string& org = pieces[0];
  const std::string& repo = pieces[1];  // a trailing "maven" of the Maven layout is ignored

  // This only adds advice to the verbose output; the request is sent all the same.
  if (IsKnownPrivateRepository(org, repo)) {
    d.verbose(
        "Note: The specified repository appears to be private or may require authentication.\n"
        "To access private repositories, set the CLOUDSMITH_API_KEY environment variable.\n"
        "For testing, try using a known public repository or your own repositories.\n");
  }

  // Organisation and repository are single path segments; escaping them
  // keeps a "?" or "%" in a reference from changing the request.
  const std::string url =
      remote::CloudsmithAPIBase() + "/v1/packages/" + http::PathEscape(org) + "/" + http::PathEscape(repo) + "/";
  d.verbose("Accessing Cloudsmith API: " + url + "\n");
  auto req = http::NewRequest("GET", url);
  if (!req) return Fail(Error::Wrap(req.error(), "failed to create request"));
  req->setHeader("User-Agent", kUserAgent);
  req->setHeader("Accept", "application/json");

  // A missing key is not an error: the request goes out without it, and a 401 or 403 answer is
  // reported below. The messages name the variable, not the key's value.
  const std::string key = remote::GetAPIKey(remote::ServiceKind::Cloudsmith);
  if (!key.empty()) {
    remote::SetAPIKeyHeader(*req, remote::ServiceKind::Cloudsmith, key);
    d.verbose("Using API key for Cloudsmith authentication\n");
  } else {
    d.verbose("CLOUDSMITH_API_KEY environment variable not set. Private repositories will be inaccessible.\n");
    d.verbose("Set this environment variable to access private repositories.\n");
  }

  TRY_ASSIGN(http::Response resp, SendRequest(ctx, *req, RequestTimeout));
  // Only 200 leaves the switch. Every other status returns an error, so an error page is not
  // parsed as a package list.
  switch (resp.statusCode) {
    case 200: break;
    case 401:
    case 403:
      return Fail("authentication error: please check your CLOUDSMITH_API_KEY (status " +
                  std::to_string(resp.statusCode) + ")");
    case 404:
      return Fail("repository not found: organization '" + org + "' or repository '" + repo +
                  "' does not exist or is not accessible (status 404)");
    default:  // the server's words reach a terminal
      return Fail("API request failed with status " + std::to_string(resp.statusCode) + ": " +
                  terminal::SanitizeLines(resp.body));
  }

  auto packages = ParseCloudsmithPackages(resp.body);
  if (!packages) return Fail(Error::Wrap(packages.error(), "failed to parse API response"));
  // Only the packages of this one answer are listed: no further pages are asked for.
  Records records;
  // The reference is not const so that strings can be moved out; the list is not read again
  // afterwards. Packages that do not fit are skipped without an error, so a successful result may
  // be empty.
  for (auto& p : *packages) {
    if (java) {
      // Maven coordinates begin with a group id, so a package without one cannot be named and is
      // dropped.
      if (p.format != "maven" || p.identifierGroupId.empty()) continue;
      // The extension is fixed at "jar", because CloudsmithPackage carries no file type to take it
      // from.
      records.push_back(Record{{"groupId", std::move(p.identifierGroupId)},
                               {"artifactId", std::move(p.identifierName)},
                               {"version", std::move(p.version)},
                               {"extension", "jar"}});
    } else {
      if (p.format != "python") continue;
      // The name under "identifiers" is preferred, and the package's own name steps in when that
      // is empty. Only the string chosen is moved from.
      std::string name = p.identifierName.empty() ? std::move(p.name) : std::move(p.identifierName);
      records.push_back(Record{{"name", std::move(name)}, {"version", std::move(p.version)}});
    }
  }
  return records;
}

}  // namespace

Expected<std::vector<CloudsmithPackage>> ParseCloudsmithPackages(std::string_view body) {
  TRY_ASSIGN(json doc, ParseJSON(body));
  std::vector<CloudsmithPackage> packages;
  // A null answer counts as an empty list; an object or another kind is an error.
  if (doc.is_null()) return packages;
  if (!doc.is_array()) return Fail(std::string("cannot decode JSON ") + doc.type_name() + " into a package list");
  for (size_t i = 0; i < doc.size(); ++i) {
    const json& entry = doc[i];
    CloudsmithPackage p;
    // A null entry still adds an empty package, so positions in the result match those in the
    // answer. Its format is "", which fits neither ecosystem, so Generate skips it.
    if (!entry.is_null()) {
      if (!entry.is_object())
        return Fail(std::string("cannot decode JSON ") + entry.type_name() + " into package " + std::to_string(i));
      TRY_ASSIGN(p.name, textMember(entry, "name", i));
      TRY_ASSIGN(p.version, textMember(entry, "version", i));
      TRY_ASSIGN(p.format, textMember(entry, "format", i));
      TRY_ASSIGN(p.fullyQualifiedName, textMember(entry, "fully_qualified_name", i));
      // Absent and null identifiers are treated alike and leave the three identifier fields empty.
      if (entry.contains("identifiers") && !entry.at("identifiers").is_null()) {
        const json& ids = entry.at("identifiers");
        if (!ids.is_object())
          return Fail(std::string("cannot decode JSON ") + ids.type_name() + " into the identifiers of package " +
                      std::to_string(i));
        TRY_ASSIGN(p.identifierName, textMember(ids, "name", i));
        TRY_ASSIGN(p.identifierGroupId, textMember(ids, "group_id", i));
        TRY_ASSIGN(p.identifierArchitecture, textMember(ids, "architecture", i));
      }
    }
    packages.push_back(std::move(p));
  }
  return packages;
}

bool IsKnownPrivateRepository(const std::string& organization, const std::string& repository) {
  // The vendor's own repositories that are never public.
  static const std::pair<const char*, const char*> kPrivate[] = {
      {"orvane", "internal"}, {"orvane", "private-maven"}, {"orvane", "private-python"}};
  // Both names must match exactly, letter case included.
  for (const auto& [org, repo] : kPrivate) {
    if (organization == org && repository == repo) return true;
  }
  return false;
}

Expected<std::unique_ptr<Generator>> NewCloudsmithGenerator(const std::string& reference,
                                                            const std::string& ecosystem,
                                                            std::shared_ptr<const Diagnostics> diagnostics,
                                                  Duration requestTimeout) {
  auto parsed = remote::ParseRemoteArtifactURL(reference);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "failed to parse Cloudsmith URL"));
  if (parsed->service != remote::ServiceKind::Cloudsmith) return Fail("not a Cloudsmith URL: " + reference);
  BaseGenerator base{parsed->serviceURL, ecosystem, std::move(diagnostics), requestTimeout};
  // Matching in lower case accepts "Java" as well as "java", while `base` keeps the spelling that
  // was given.
  const std::string kind = strings::ToLower(ecosystem);
  // `base` is moved from only in a branch that returns, so the Python branch below still finds it
  // whole.
  if (kind == "java") return std::make_unique<CloudsmithGenerator>(std::move(base), parsed->path, Ecosystem::Java);
  if (kind == "python")
    return std::make_unique<CloudsmithGenerator>(std::move(base), parsed->path, Ecosystem::Python);
  return Fail("unsupported ecosystem type for Cloudsmith: " + ecosystem);
}

}  // namespace tessary::inventory
