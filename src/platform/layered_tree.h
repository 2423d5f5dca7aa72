#pragma once
// Paths inside a stack of directory trees seen as one file system, later
// trees over earlier ones (the unpacked layers of a container image), resolved
// without ever leaving the trees: a symbolic link in them, absolute or
// relative, is followed inside the stack, never on this machine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The directory on disk that `path` names inside `trees` (topmost first; the
// path is taken from the stack's root whether or not it starts with "/"):
// links are followed inside the stack (at most 40), ".." stops at its root,
// and the answer is the topmost tree that holds the resolved path as real
// directories all the way down, so nothing below it leads elsewhere.
// Nothing when the path does not name a directory of the stack.
std::optional<std::string> ResolveDirectoryInTrees(const std::vector<std::string>& trees, std::string_view path);

}  // namespace tessary
