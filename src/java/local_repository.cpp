/*
 * Finds a JAR's coordinates by looking for a file of the same name in the local Maven repository.
 * The first search under a root walks the whole tree into a map from file name to paths; later
 * searches with the same index reuse it, so files added afterwards are not seen. The matching
 * paths are then tried in walk order until one spells its coordinates.
 */
#include "java/local_repository.h"

#include <sys/stat.h>

#include "platform/directory_listing.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace tessary::java {
namespace {

// Depth first, names of each directory in byte order (Go's filepath.Walk
// order). Unreadable directories (also one whose listing fails midway) are
// skipped; symbolic links are not followed but count as files.
void walkInto(const std::string& dir, std::map<std::string, std::vector<std::string>>& out) {
  auto entries = ListDirectory(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string full = dir + "/" + e.name;
    // Recursing in place, not after the loop, keeps the paths of each name in walk order, which
    // decides the match that Search returns.
    if (e.type == EntryType::Directory) walkInto(full, out);
    else out[e.name].push_back(std::move(full));
  }
}

}  // namespace

Expected<std::string> LocalMavenRepositoryRoot() {
  if (std::string configured = environment::Get("MAVEN_REPO_LOCAL"); !configured.empty()) return configured;
  std::string home = environment::Get("HOME");
  if (home.empty()) return Fail(Error::Wrap(Error::New("$HOME is not defined"), "failed to get home directory"));
  return home + "/.m2/repository";
}

const LocalRepositoryIndex::Walked& LocalRepositoryIndex::walked(const std::string& root) {
  // One walk per root, also when several archives ask at once.
  std::lock_guard lock(mu_);
  auto it = roots_.find(root);
  if (it != roots_.end()) return it->second;
  Walked w;
  w.root = root;
  std::string start = CleanPath(root);
  walkInto(start, w.filesByName);
  // The reference stays usable after the lock is released: inserting into a std::map does not move
  // its other elements, and entries are neither changed nor erased once stored.
  return roots_.emplace(root, std::move(w)).first->second;
}

Expected<MavenCoordinates> LocalRepositoryIndex::Search(const std::string& path, Transcript& log) {
  const std::string name = strings::BaseName(path);
  TRY_ASSIGN(std::string root, LocalMavenRepositoryRoot());
  struct stat st {};
  // Only a missing root is reported here; after any other stat error the walk goes ahead and skips
  // what it cannot list.
  if (::stat(root.c_str(), &st) != 0 && errno == ENOENT)
    return Fail("local Maven repository not found at " + root);
  log.add("Searching local Maven repository for: " + name + "\n");

  const Walked& w = walked(root);
  auto it = w.filesByName.find(name);
  if (it == w.filesByName.end() || it->second.empty()) return Fail("no matches found in local Maven repository");
  if (it->second.size() > 1)
    log.add("Found " + std::to_string(it->second.size()) + " matches for " + name + " in local Maven repository\n");
  // A path that does not fit the repository layout is passed over, so a stray copy met early does
  // not hide a proper one.
  for (const auto& file : it->second) {
    if (auto c = extractCoordinatesFromMavenPath(file, root)) {
      log.add("Found Maven coordinates from local repository: " + c->String() + "\n");
      return *c;
    }
  }
  return Fail("could not extract coordinates from Maven repository paths");
}

}  // namespace tessary::java
