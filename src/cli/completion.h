#pragma once
// Shell completion scripts made from the command tree itself, so every
// command and flag the program has is offered without a hand-kept list.

#include <memory>
#include <string>

#include "platform/command.h"

namespace tessary::cli {

// The `completion` command: prints the script for bash, zsh or fish.
std::unique_ptr<cmdline::Command> newCompletionCmd();

// The completion script for `shell` ("bash", "zsh" or "fish") describing the
// tree under `root`; fails for any other shell.
Expected<std::string> CompletionScript(cmdline::Command& root, const std::string& shell);

}  // namespace tessary::cli
