/*
 * Resolves a path one name at a time across a stack of trees, using lstat so that links inside
 * them are seen rather than followed. The names still to visit wait in a queue, and a link's
 * target is put at its front. Beside it go the real directories reached so far and a flag per tree
 * telling whether it holds them all; these two must change together.
 */
#include "platform/layered_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace tessary {
namespace {

constexpr int kMaxLinksInLookup = 40;

std::deque<std::string> componentsOf(std::string_view path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty pieces are dropped, so "/a//b/" gives "a" and "b".
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

bool isRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Which trees hold `parts` as real directories all the way down.
std::vector<bool> holding(const std::vector<std::string>& trees, const std::vector<std::string>& parts) {
  std::vector<bool> out(trees.size(), true);
  for (size_t t = 0; t < trees.size(); ++t) {
    std::string at = trees[t];
    for (const auto& p : parts) {
      at += "/" + p;
      if (!isRealDirectory(at)) {
        out[t] = false;
        break;
      }
    }
  }
  return out;
}

std::optional<std::string> readLinkText(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // A result that fills the buffer may have been cut short, so it counts as a failure.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::optional<std::string> ResolveDirectoryInTrees(const std::vector<std::string>& trees, std::string_view path) {
  std::vector<std::string> resolved;  // real directories of the stack, from its root
  std::vector<bool> present(trees.size(), true);
  std::deque<std::string> pending = componentsOf(path);
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!resolved.empty()) resolved.pop_back();
      // Recomputed from the start, because a tree that lacked the deeper directory may hold its
      // parent.
      present = holding(trees, resolved);
      continue;
    }
    // The topmost tree that has the name decides what it is.
    std::string rest = joined(resolved) + "/" + name;
    bool found = false;
    for (size_t t = 0; t < trees.size() && !found; ++t) {
      // Below a name that is a link or a file in this tree, the path would lead elsewhere.
      if (!present[t]) continue;
      struct stat st {};
      if (::lstat((trees[t] + rest).c_str(), &st) != 0) continue;
      found = true;
      if (S_ISLNK(st.st_mode)) {
        auto target = readLinkText(trees[t] + rest);
        if (!target || ++links > kMaxLinksInLookup) return std::nullopt;
        auto more = componentsOf(*target);
        // The link's own name is not added to `resolved`, so a relative target starts from the
        // directory holding the link.
        pending.insert(pending.begin(), more.begin(), more.end());
        if (!target->empty() && target->front() == '/') {
          resolved.clear();
          present.assign(trees.size(), true);
        }
      } else if (S_ISDIR(st.st_mode)) {
        resolved.push_back(std::move(name));
        // Lower trees where this name is missing, a file or a link drop out here.
        for (size_t u = 0; u < trees.size(); ++u) present[u] = present[u] && isRealDirectory(trees[u] + rest);
      } else {
        return std::nullopt;  // a file where a directory was named
      }
    }
    if (!found) return std::nullopt;
  }
  // For "/" this is the first tree itself; an empty list of trees gives nothing.
  for (size_t t = 0; t < trees.size(); ++t)
    if (present[t]) return trees[t] + joined(resolved);
  return std::nullopt;
}

}  // namespace tessary
