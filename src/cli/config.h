#pragma once
// The configuration commands and the step that applies the configuration
// before a command runs.

#include <memory>

#include "platform/command.h"

namespace tessary::cli {

// `config` with its subcommands `init` and `show`.
std::unique_ptr<cmdline::Command> newConfigCmd();

// The root's pre-run step: loads the configuration and fills the flags the
// user did not set (and the API-key variables). Does nothing for the commands
// that must work whatever the file holds: config and its subcommands,
// version, help and inventory. Fails with "failed to load config: ...".
Status applyConfiguration(cmdline::Command& cmd);

}  // namespace tessary::cli
