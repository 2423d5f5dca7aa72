#pragma once
// JFrog Artifactory through its AQL search endpoint. Internal to the
// inventory folder; exposed for tests.

#include <string>
#include <utility>
#include <vector>

#include "inventory/generator.h"

namespace tessary::inventory {

// One AQL hit; only the members the generators use are kept.
struct AQLResult {
  std::string Repo;
  std::string Path;  // the folder inside the repository
  std::string Name;  // the file name
};

// Reads an AQL answer ({"results": [...], "range": {...}}) keeping repo, path
// and name of each hit. Streams through the text, so a 100,000-hit answer
// costs little beyond the hits themselves.
Expected<std::vector<AQLResult>> ParseAQLResponse(std::string_view body);

// The AQL queries; `repo` and `path` are placed in as JSON string contents.
std::string JavaAQLQuery(const std::string& repo, const std::string& path);
std::string PythonAQLQuery(const std::string& repo);

// First element of `path` after one leading "/", and the rest joined by "/".
std::pair<std::string, std::string> extractRepoAndPath(const std::string& path);

// The repository and the folder inside it that a reference's path names:
// "/artifactory/maven-libs/com/acme" gives maven-libs and com/acme; a path
// without "/" after its first character names no repository.
std::pair<std::string, std::string> PreparePathAndRepo(const std::string& path, const Diagnostics& diagnostics);

// A Java record from a hit's folder and file name: groupId, artifactId,
// version (timestamped snapshots folded to "-SNAPSHOT"), extension, path.
// Fails with "path is too short to contain Maven coordinates: <path>".
Expected<Record> parseMavenCoordinatesFromPath(const std::string& folder, const std::string& name);

}  // namespace tessary::inventory
