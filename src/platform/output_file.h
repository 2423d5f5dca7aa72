#pragma once
// Files the user names for output (reports, inventories, the configuration
// file), written so that nothing but a plain file is ever replaced: a
// regular file or a new path is written whole or not at all (a temporary
// file beside it, renamed over it); a symbolic link stays a link and what it
// leads to gets the content; a device or a named pipe is written into, as a
// shell redirection would; standard output named as a file is written into
// that descriptor.

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/writer.h"

namespace tessary {

enum class OutputRoute {
  Replace,   // `file` is a regular file or does not exist: staged beside it, renamed over it
  Straight,  // `file` is a device, a named pipe or the like: opened and written into
  Stream,    // the path names standard output or standard error: written into `fd`
};

struct OutputPlan {
  OutputRoute route = OutputRoute::Replace;
  std::string file;  // what the links lead to (the path itself when it is no link)
  int fd = -1;       // Stream only: 1 or 2
};

// 1 or 2 when `path` is a name of standard output or standard error
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1 and so on), else -1.
int StandardStreamNamed(const std::string& path);

// How `path` is written. Links are followed (a relative one from the link's
// own directory) to what they finally name. Fails on a directory ("open
// <path>: is a directory"), a loop of links or a path that cannot be looked at.
Expected<OutputPlan> PlanOutput(const std::string& path);

// Fails when writing `path` could not succeed: the directory a staged file
// would go to is missing, no directory or not writable; a file to write into
// is not writable; the standard stream it names was closed at start. For a
// check before a long run; the cause comes unwrapped.
Status CheckOutputPath(const std::string& path);

struct OutputFileOptions {
  mode_t mode = 0600;  // of a new or replaced file (a Replace route only)
};

// Writes what `render` produces to `path` by its plan. Replace: synced and
// renamed; on any failure the temporary file is removed and an earlier file
// stays as it was. Straight and Stream: every failure to open, write or close
// is returned.
Status WriteOutputFile(const std::string& path, const OutputFileOptions& options,
                       const std::function<Status(Writer&)>& render);

}  // namespace tessary
