/*
 * Asks an Artifactory server for the files of a repository and turns the hits into inventory
 * records. A generator splits the reference's path into a repository and a folder, builds an AQL
 * query, sends it in one request and parses the answer into hits. Java then works out coordinates
 * from each hit's folder and name, Python from the file name. A failed request or an unreadable
 * answer ends the run with an error, while a hit that cannot be parsed is only warned about and
 * skipped.
 */
#include "inventory/jfrog.h"

#include <map>
#include <tuple>

#include "inventory/python_names.h"
#include "inventory/request.h"
#include "platform/document.h"
#include "platform/strings.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "remote/remote.h"
#include "remote/services.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::inventory {
namespace {

// Folders that hold a repository's layout rather than a group: the first
// element of a hit's folder is not part of the group id when it is one.
bool isRepositoryFolder(const std::string& name) {
  static const char* const kFolders[] = {"maven-central", "maven-release", "maven-snapshot", "releases", "snapshots",
                                         "maven",         "libs-release",  "libs-snapshot"};
  for (const char* f : kFolders) {
    // A name counts as it stands or with "-local" added: "libs-release" and "libs-release-local"
    // both match, while "libs-release-old" stays part of the group.
    if (name == f || name == std::string(f) + "-local") return true;
  }
  return false;
}

// The contents of a JSON string: a repository or path with a quote or a
// backslash stays inside its string and cannot change the query.
std::string jsonStringContents(const std::string& s) {
  // The surrounding quotes are left out because the queries supply them, in the path's case with a
  // wildcard on each side.
  std::string out;
  doc::AppendJSONStringContents(out, s);
  return out;
}

// Appended to each query. The limit caps an answer at 100,000 hits, and no further page is asked
// for.
constexpr const char* kInclude = R"(.include("repo", "path", "name", "type").limit(100000))";

class JFrogAQLGenerator : public Generator, protected BaseGenerator {
public:
  JFrogAQLGenerator(BaseGenerator base, std::string path) : BaseGenerator(std::move(base)), Path(std::move(path)) {
    Repo = extractRepoAndPath(Path).first;
  }

protected:
  // Sends `query` to the AQL endpoint and reads the hits.
  Expected<std::vector<AQLResult>> executeAQLQuery(const Ctx& ctx, const std::string& query) const;

  std::string Path;  // the reference's path, with its leading "/"
  std::string Repo;  // its first element
};

// The query travels as the plain-text body of a single POST. The endpoint is built from RepoURL
// alone, so the repository and folder of the reference affect only the query.
Expected<std::vector<AQLResult>> JFrogAQLGenerator::executeAQLQuery(const Ctx& ctx, const std::string& query) const {
  const Diagnostics& d = *diagnostics;
  const std::string url = RepoURL + "/artifactory/api/search/aql";
  d.verbose("Using JFrog AQL API URL: " + url + "\n");
  d.verbose("AQL Query: " + query + "\n");
  auto req = http::NewRequest("POST", url);
  if (!req) return Fail(Error::Wrap(req.error(), "failed to create request"));
  req->body = query;
  req->setHeader("User-Agent", kUserAgent);
  req->setHeader("Content-Type", "text/plain");
  req->setHeader("Accept", "application/json");

  // A key is optional here: without one the request still goes out, and the server decides whether
  // to answer it.
  const std::string key = remote::GetAPIKey(remote::ServiceKind::JFrog);
  if (!key.empty()) {
    remote::SetAPIKeyHeader(*req, remote::ServiceKind::JFrog, key);
    d.verbose("Using API key for JFrog authentication\n");
    // The length only: never a character of the key.
    if (size_t n = utf8::CharacterCount(key); n > 10) d.verbose("API key length: " + std::to_string(n) + " characters\n");
  } else {
    d.verbose("WARNING: No API key found. JFrog API requires authentication.\n");
    d.verbose("Please set the JFROG_API_KEY environment variable.\n");
  }

  TRY_ASSIGN(http::Response resp, SendRequest(ctx, *req, RequestTimeout));
  if (resp.statusCode != 200)
    return Fail("JFrog AQL API request failed with status " + std::to_string(resp.statusCode) + ": " +
                terminal::SanitizeLines(resp.body));  // the server's words reach a terminal

  auto hits = ParseAQLResponse(resp.body);
  if (!hits) return Fail(Error::Wrap(hits.error(), "failed to parse API response"));
  // The check saves building these texts when they are not shown. With 7 hits, five are listed and
  // the last line says 2 more.
  if (d.isVerbose()) {
    d.verbose("Found " + std::to_string(hits->size()) + " artifacts matching the query\n");
    if (hits->empty()) {
      d.verbose(
          "No artifacts found. If this is unexpected, please check:\n"
          "1. The repository name is correct\n"
          "2. The path pattern is correct\n"
          "3. You have proper permissions to access this repository\n"
          "4. The repository contains artifacts of the expected type\n");
    } else {
      d.verbose("Sample artifacts found:\n");
      for (size_t i = 0; i < hits->size() && i < 5; ++i)
        d.verbose("  " + (*hits)[i].Repo + "/" + (*hits)[i].Path + "/" + (*hits)[i].Name + "\n");
      if (hits->size() > 5) d.verbose("  ...and " + std::to_string(hits->size() - 5) + " more\n");
    }
  }
  return hits;
}

// Counts hits, not records, so the totals can exceed the inventory's size: hits that do not parse
// are dropped afterwards. The map puts the repositories in name order.
void printCountsByRepository(const Diagnostics& d, const std::vector<AQLResult>& hits, const char* kind) {
  if (!d.isVerbose()) return;
  d.verbose("Found " + std::to_string(hits.size()) + " " + kind + " artifacts\n");
  if (hits.empty()) return;
  std::map<std::string, size_t> counts;
  for (const auto& h : hits) ++counts[h.Repo];
  d.verbose(std::string(kind) + " artifacts by repository:\n");
  for (const auto& [repo, n] : counts) d.verbose("  - " + repo + ": " + std::to_string(n) + " artifacts\n");
}

class JavaJFrogAQLGenerator final : public JFrogAQLGenerator {
public:
  using JFrogAQLGenerator::JFrogAQLGenerator;

  Expected<Records> Generate(const Ctx& parent) override {
    const Diagnostics& d = *diagnostics;
    d.verbose("Generating Java inventory from JFrog using AQL: " + RepoURL + Path + "\n");
    Ctx ctx = parent.withTimeout(GenerationTimeout());
    CancelGuard cancelAtEnd(ctx);

    auto [repo, path] = PreparePathAndRepo(Path, d);
    if (!repo.empty()) d.verbose("Using repository: " + repo + "\n");
    else d.verbose("No specific repository provided. Using global Java artifact query.\n");
    const std::string query = JavaAQLQuery(repo, path);
    d.verbose("Executing AQL query: " + query + "\n");

    auto hits = executeAQLQuery(ctx, query);
    if (!hits) return Fail(Error::Wrap(hits.error(), "failed to execute AQL query"));
    printCountsByRepository(d, *hits, "Java");

    Records records;
    records.reserve(hits->size());
    // The reference is not const so that the repository name can be moved into the record. Path
    // and Name are left intact, as the warning still needs them after parsing has failed.
    for (AQLResult& hit : *hits) {
      auto record = parseMavenCoordinatesFromPath(hit.Path, hit.Name);
      if (!record) {
        d.warn("Could not parse Maven coordinates for " + hit.Path + "/" + hit.Name + ": " +
               record.error().message() + "\n");
        continue;
      }
      record->set("repo", std::move(hit.Repo));
      records.push_back(std::move(*record));
    }
    return records;
  }
};

class PythonJFrogAQLGenerator final : public JFrogAQLGenerator {
public:
  using JFrogAQLGenerator::JFrogAQLGenerator;

  Expected<Records> Generate(const Ctx& parent) override {
    const Diagnostics& d = *diagnostics;
    d.verbose("Generating Python inventory from JFrog using AQL: " + RepoURL + Path + "\n");
    Ctx ctx = parent.withTimeout(GenerationTimeout());
    CancelGuard cancelAtEnd(ctx);

    // Python repositories are flat enough that the folder is not narrowed.
    std::string repo = PreparePathAndRepo(Path, d).first;
    if (!repo.empty()) d.verbose("Using repository: " + repo + "\n");
    else d.verbose("No specific repository provided. Using global Python package query.\n");
    const std::string query = PythonAQLQuery(repo);
    d.verbose("Executing AQL query: " + query + "\n");

    auto hits = executeAQLQuery(ctx, query);
    if (!hits) return Fail(Error::Wrap(hits.error(), "failed to execute AQL query"));
    printCountsByRepository(d, *hits, "Python");

    Records records;
    records.reserve(hits->size());
    for (AQLResult& hit : *hits) {
      // Built up front because both the warning and the record use it. The parser sees only the
      // file name, so the folder and the repository are added here.
      std::string fullPath = hit.Path + "/" + hit.Name;
      auto record = extractPythonPackageInfo(hit.Name);
      if (!record) {
        d.warn("Could not parse Python package info for " + fullPath + ": " + record.error().message() + "\n");
        continue;
      }
      record->set("path", std::move(fullPath));
      record->set("repo", std::move(hit.Repo));
      records.push_back(std::move(*record));
    }
    return records;
  }
};

}  // namespace

// Without a repository, `path` is ignored and jars are sought everywhere. With "libs" and
// "com/acme" the folder pattern becomes "*com/acme*", so a jar in "org/com/acme/app/1.0" matches
// as well; an empty `path` leaves that condition out.
std::string JavaAQLQuery(const std::string& repo, const std::string& path) {
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  if (repo.empty()) return std::string(R"(items.find({"name":{"$match":"*.jar"}}))") + kInclude;
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  if (!path.empty())
    return R"(items.find({"repo":")" + jsonStringContents(repo) + R"(", "path":{"$match":"*)" +
           jsonStringContents(path) + R"(*"}, "name":{"$match":"*.jar"}}))" + kInclude;
  return R"(items.find({"repo":")" + jsonStringContents(repo) + R"(", "name":{"$match":"*.jar"}}))" + kInclude;
}

std::string PythonAQLQuery(const std::string& repo) {
  // Includes the brace that closes find's argument, so both returns open it themselves and add
  // only the parenthesis. A repository, when given, stands beside "$or" and must match too.
  const std::string wheelsAndSources = R"("$or":[{"name":{"$match":"*.whl"}},{"name":{"$match":"*.tar.gz"}}]})";
  if (repo.empty()) return "items.find({" + wheelsAndSources + ")" + kInclude;
  return R"(items.find({"repo":")" + jsonStringContents(repo) + "\", " + wheelsAndSources + ")" + kInclude;
}

std::pair<std::string, std::string> extractRepoAndPath(const std::string& path) {
  std::string_view p = path;
  // Only one slash is dropped: "/libs/com/acme" gives libs and com/acme, "libs" gives libs and "",
  // and "//libs" gives "" and libs.
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return {std::string(p), ""};
  return {std::string(p.substr(0, slash)), std::string(p.substr(slash + 1))};
}

std::pair<std::string, std::string> PreparePathAndRepo(const std::string& path, const Diagnostics& diagnostics) {
  auto [first, rest] = extractRepoAndPath(path);
  std::string repo, inRepo;
  // Tests the raw path, not the split result: "libs" without any slash names no repository,
  // although extractRepoAndPath returns it as the first element.
  if (path.empty() || path.find('/') == std::string::npos) {
    diagnostics.verbose("No specific repository path provided. Searching across all repositories.\n");
  } else if (first == "artifactory" && !rest.empty()) {
    std::tie(repo, inRepo) = extractRepoAndPath(rest);
  } else if (first.empty()) {
    // Reached by a doubled slash: "//libs/com" loses one slash here and one inside the call,
    // giving libs and com. `path` cannot be empty at this point, so substr(1) is in range.
    std::tie(repo, inRepo) = extractRepoAndPath(path.substr(1));
  } else {
    repo = first;
    inRepo = rest;
  }
  if (!repo.empty()) diagnostics.verbose("Using repository: " + repo + " and path: " + inRepo + "\n");
  else diagnostics.verbose("Searching across all repositories\n");
  return {repo, inRepo};
}

// The folder supplies the coordinates: "maven-central/org/acme/app/1.0" with "app-1.0.jar" gives
// version 1.0, artifact app and group org.acme, maven-central being dropped. The name supplies the
// extension, "jar" when it has no dot.
Expected<Record> parseMavenCoordinatesFromPath(const std::string& folder, const std::string& name) {
  const std::string fullPath = folder + "/" + name;
  std::string base = name.substr(name.find_last_of("/\\") + 1);
  auto dot = base.rfind('.');
  std::string extension = dot == std::string::npos ? "jar" : base.substr(dot + 1);

  std::string_view f = folder;
  if (!f.empty() && f.front() == '/') f.remove_prefix(1);
  auto parts = strings::Split(f, "/");
  // Group, artifact and version need one element each; the check also keeps the size() - 2 and
  // end() - 2 below in range.
  if (parts.size() < 3) return Fail("path is too short to contain Maven coordinates: " + fullPath);
  std::string version = parts.back();
  const std::string& artifactId = parts[parts.size() - 2];
  // The first element is dropped only when there are four or more, so that a group remains:
  // "releases/app/1.0" keeps releases as its group, "releases/com/app/1.0" gives com.
  size_t groupStart = parts.size() >= 4 && isRepositoryFolder(parts.front()) ? 1 : 0;
  std::vector<std::string> group(parts.begin() + static_cast<std::ptrdiff_t>(groupStart), parts.end() - 2);

  // A timestamped snapshot (app-1.0-20240101.120000-3.jar in folder
  // 1.0-SNAPSHOT) is reported under its base version.
  if (strings::Contains(version, "SNAPSHOT") && strings::Contains(name, artifactId)) {
    std::string stem = name;
    const std::string suffix = "." + (dot == std::string::npos ? std::string("jar") : extension);
    if (strings::HasSuffix(stem, suffix)) stem.resize(stem.size() - suffix.size());
    if (strings::HasPrefix(stem, artifactId + "-")) {
      // For the file named above, `rest` is "1.0-20240101.120000-3", and the text before its first
      // dash gives 1.0-SNAPSHOT. "app-1.0-SNAPSHOT.jar" comes out the same. With no dash in
      // `rest`, the folder's version stays.
      std::string rest = stem.substr(artifactId.size() + 1);
      if (auto dash = rest.find('-'); dash != std::string::npos) version = rest.substr(0, dash) + "-SNAPSHOT";
    }
  }
  // Built field by field with moves: an answer may hold 100,000 hits.
  Record record;
  // Five fields are set here and the sixth, "repo", by the Java generator, so the vector need not
  // grow again.
  record.reserve(6);
  record.set("groupId", strings::Join(group, "."));
  record.set("artifactId", artifactId);
  record.set("version", std::move(version));
  record.set("extension", std::move(extension));
  record.set("path", fullPath);
  return record;
}

Expected<std::unique_ptr<Generator>> NewJFrogGenerator(const std::string& reference, const std::string& ecosystem,
                                                       std::shared_ptr<const Diagnostics> diagnostics,
                                                  Duration requestTimeout) {
  auto parsed = remote::ParseRemoteArtifactURL(reference);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "failed to parse JFrog URL"));
  // The service is checked before the ecosystem, so a reference to another service fails whatever
  // the ecosystem. No query is sent until Generate is called.
  if (parsed->service != remote::ServiceKind::JFrog) return Fail("not a JFrog URL: " + reference);
  BaseGenerator base{parsed->serviceURL, ecosystem, std::move(diagnostics), requestTimeout};
  const std::string kind = strings::ToLower(ecosystem);
  if (kind == "java") return std::make_unique<JavaJFrogAQLGenerator>(std::move(base), parsed->path);
  if (kind == "python") return std::make_unique<PythonJFrogAQLGenerator>(std::move(base), parsed->path);
  return Fail("unsupported ecosystem type for JFrog: " + ecosystem);
}

}  // namespace tessary::inventory
