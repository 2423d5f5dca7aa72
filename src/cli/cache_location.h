#pragma once
// Where the verdict cache lives on disk.

#include <string>

#include "platform/error.h"

namespace tessary::cli {

// `directory` (--cache-dir, or TESSARY_CACHE_DIR, or the configuration
// file's cache_dir), else $XDG_CACHE_HOME/tessary when that is an absolute
// path, else $HOME/.cache/tessary. Fails when none of them is set.
Expected<std::string> CacheDirectory(const std::string& directory);

}  // namespace tessary::cli
