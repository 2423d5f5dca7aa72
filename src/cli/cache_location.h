#pragma once
// Where the verdict cache lives on disk.

#include <string>

#include "platform/command.h"

namespace tessary::cli {

// --cache-dir (or TESSARY_CACHE_DIR, or the configuration file's cache_dir),
// else $XDG_CACHE_HOME/tessary when that is an absolute path, else
// $HOME/.cache/tessary. Fails when none of them is set.
Expected<std::string> CacheDirectory(cmdline::Command& cmd);

}  // namespace tessary::cli
