#pragma once
// Path helpers shared by everything that writes entries of untrusted
// archives to disk: lexical cleaning, the "stays inside the target" test and
// directory creation.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary {

// Lexical clean of a slash-separated path: repeated slashes, "." elements and
// ".." elements that follow a name are removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// CleanPath(dir + "/" + name).
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element of `path` as the name of a file of our own in a directory
// of our own (a download, an archive member copied out): `fallback` when it
// is no name a directory can take (empty, ".", "..", a NUL byte, longer than
// 200 bytes).
std::string FileNameOf(std::string_view path, std::string_view fallback);

// `target` relative to `base`, both cleaned first; fails when one is absolute
// and the other is not, or when no relative form exists.
Expected<std::string> RelativePath(std::string_view base, std::string_view target);

// True when `path` lies in `directory` (or is it): the relative path exists,
// is not absolute and does not begin with "..". A top-level name that itself
// begins with ".." is therefore refused too.
bool WithinDirectory(const std::string& path, const std::string& directory);

// True when `path` exists and, every link followed, lands in `directory`
// (itself resolved): what an untrusted tree's links point at may be read only
// when this holds.
bool ResolvesWithin(const std::string& path, const std::string& directory);

// Creates `path` and any missing parents with `mode`. An existing directory
// is fine; an existing non-directory fails with "mkdir <path>: not a directory".
// Symbolic links are not followed when checking what exists.
Status MakeDirectories(const std::string& path, mode_t mode);

}  // namespace tessary
