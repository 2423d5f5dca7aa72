#pragma once
// The user's local Maven repository ($MAVEN_REPO_LOCAL, else
// ~/.m2/repository), walked once and indexed by file name, so that looking up
// many archives costs one walk rather than one walk each.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "java/coordinates.h"
#include "platform/error.h"

namespace tessary::java {

// The repository's root for this process' environment; fails with "failed to
// get home directory: ..." when the home directory is needed and unknown.
Expected<std::string> LocalMavenRepositoryRoot();

// Safe for concurrent use. Each root is walked at most once per index; the
// answers are those of a full walk in lexical order at the time of the walk.
class LocalRepositoryIndex {
public:
  // Coordinates of the first file named like `path`'s last element (walk
  // order) whose place in the repository spells them. Fails with "local Maven
  // repository not found at <root>", "no matches found in local Maven
  // repository" or "could not extract coordinates from Maven repository paths".
  Expected<MavenCoordinates> Search(const std::string& path, Transcript& log);

private:
  struct Walked {
    std::string root;
    std::map<std::string, std::vector<std::string>> filesByName;  // full paths, in walk order
  };
  const Walked& walked(const std::string& root);

  std::mutex mu_;
  std::map<std::string, Walked> roots_;
};

}  // namespace tessary::java
