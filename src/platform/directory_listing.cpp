/*
 * Reads a directory with opendir and readdir, classifies each entry and sorts the result by name.
 * The type comes from the entry's own d_type, or from an lstat of the joined path when that is
 * unknown, so a link is reported as a link; the separate directory test uses stat and does follow
 * links.
 */
#include "platform/directory_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/errno.h"
#include "platform/paths.h"

namespace tessary {
namespace {

EntryType fromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::RegularFile;
  if (S_ISLNK(mode)) return EntryType::SymbolicLink;
  return EntryType::Other;
}

EntryType typeOf(const std::string& dir, const dirent& e) {
  switch (e.d_type) {
    case DT_DIR: return EntryType::Directory;
    case DT_REG: return EntryType::RegularFile;
    case DT_LNK: return EntryType::SymbolicLink;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::lstat(JoinPath(dir, e.d_name).c_str(), &st) != 0) return EntryType::Other;
      return fromMode(st.st_mode);
    }
    default: return EntryType::Other;
  }
}

}  // namespace

Expected<std::vector<DirectoryEntry>> ListDirectory(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(SystemError("open", dir, errno));
  std::vector<DirectoryEntry> out;
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared before each call because the lstat in the loop body may have set it.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.push_back({std::string(name), typeOf(dir, *e)});
    errno = 0;
  }
  if (errno != 0) return Fail(SystemError("readdirent", dir, errno));
  std::sort(out.begin(), out.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return out;
}

bool IsDirectoryFollowingLinks(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tessary
