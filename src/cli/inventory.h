#pragma once
// `tessary inventory`: lists what a repository holds into an inventory file.

#include <memory>

#include "platform/command.h"

namespace tessary::cli {

std::unique_ptr<cmdline::Command> newInventoryCmd();

}  // namespace tessary::cli
