#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/errno.h"
#include "platform/tempfs.h"

namespace tessary {
namespace {

std::vector<std::string_view> elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    while (i < cleaned.size() && cleaned[i] == '/') ++i;
    size_t j = i;
    while (j < cleaned.size() && cleaned[j] != '/') ++j;
    if (j > i) out.push_back(cleaned.substr(i, j - i));
    i = j;
  }
  return out;
}

// Whether `path` is already in its cleaned form: no empty, "." or ".."
// element and no trailing slash. Most names are, and need no rebuilding.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  size_t start = !path.empty() && path.front() == '/' ? 1 : 0;
  for (size_t i = start; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be removed
  for (auto elem : elements(path)) {
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdots) out.pop_back();
      else if (!rooted) {
        out.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result.append(out[i]);
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined.append(name);
  return CleanPath(joined);
}

Expected<std::string> RelativePath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base), t = CleanPath(target);
  if (b == t) return std::string(".");
  if ((b.front() == '/') != (t.front() == '/'))
    return Fail("Rel: can't make " + t + " relative to " + b);
  auto be = elements(b == "." ? std::string_view{} : std::string_view(b));
  auto te = elements(t == "." ? std::string_view{} : std::string_view(t));
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string rel;
  for (size_t i = common; i < be.size(); ++i) {
    // Climbing out of a ".." would need to know the name it stands for.
    if (be[i] == "..") return Fail("Rel: can't make " + t + " relative to " + b);
    if (!rel.empty()) rel += '/';
    rel += "..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel.append(te[i]);
  }
  return rel.empty() ? std::string(".") : rel;
}

bool WithinDirectory(const std::string& path, const std::string& directory) {
  // Below an absolute directory a clean absolute path holds no "..": being
  // below it is a matter of its prefix (and, as below, of the first name
  // there not starting with "..").
  if (!directory.empty() && directory.front() == '/' && !path.empty() && path.front() == '/') {
    std::string dir = CleanPath(directory), target = CleanPath(path);
    if (target == dir) return true;
    size_t rest = dir == "/" ? 1 : dir.size() + 1;
    if (dir != "/" && !(target.size() > dir.size() && target.compare(0, dir.size(), dir) == 0 &&
                        target[dir.size()] == '/'))
      return false;
    return target.compare(rest, 2, "..") != 0;
  }
  auto rel = RelativePath(directory, path);
  if (!rel) return false;
  if (!rel->empty() && rel->front() == '/') return false;
  return rel->compare(0, 2, "..") != 0;
}

bool ResolvesWithin(const std::string& path, const std::string& directory) {
  std::unique_ptr<char, decltype(&::free)> target(::realpath(path.c_str(), nullptr), ::free);
  std::unique_ptr<char, decltype(&::free)> root(::realpath(directory.c_str(), nullptr), ::free);
  return target && root && WithinDirectory(target.get(), root.get());
}

Status MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  if (errno != ENOENT) return Fail(SystemError("mkdir", path, errno));
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    TRY_STATUS(MakeDirectories(path.substr(0, slash), mode));
  }
  // Once the process is ending at once its temporary directories are being
  // removed: a worker still extracting must not make one of them again.
  CreationPermit permit;
  if (!permit.granted()) return Fail(SystemError("mkdir", path, ECANCELED));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator: fine when it made a directory.
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, err));
  }
  return {};
}

std::string FileNameOf(std::string_view path, std::string_view fallback) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > 200 || name.find('\0') != std::string_view::npos)
    return std::string(fallback);
  return std::string(name);
}

}  // namespace tessary
