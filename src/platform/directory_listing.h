#pragma once
// One directory's entries, read once and sorted, with each entry's type as
// the directory itself reports it (no link is followed).

#include <string>
#include <vector>

#include "platform/error.h"

namespace tessary {

enum class EntryType { Directory, RegularFile, SymbolicLink, Other };

struct DirectoryEntry {
  std::string name;
  EntryType type = EntryType::Other;
};

// The entries of `dir` but "." and "..", in byte order of their names. A
// file system that does not report types has each entry examined without
// following links (an entry that vanished meanwhile counts as Other).
// Fails with "open <dir>: <reason>" or "readdirent <dir>: <reason>".
Expected<std::vector<DirectoryEntry>> ListDirectory(const std::string& dir);

// True when `path` exists and is a directory, a link to one included.
bool IsDirectoryFollowingLinks(const std::string& path);

}  // namespace tessary
