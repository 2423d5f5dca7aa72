#pragma once
// The command tree and the check run.

#include <memory>
#include <string>

#include "platform/command.h"

namespace tessary::formatter {
class ResultMap;
}

namespace tessary::cli {

using cmdline::Command;
using cmdline::Flag;
using cmdline::FlagSet;

// The root command with its flags, the check run and the subcommands.
std::unique_ptr<Command> NewRootCmd();

// Whether analysing `path` needs the vendor's credentials.
bool requiresAuthentication(const std::string& path);

// Success for an empty organisation; otherwise ErrOrvcliNotFound when orvcli
// is missing, ErrNotAuthenticated when `orvcli auth status` fails.
Status validateAuthentication(const Ctx& ctx, const std::string& organization);

// What the process decides once, before any thread starts: SIGPIPE is
// ignored, the signature markers are removed from the environment, and the
// environment snapshot is taken. Execute calls it first; test programs too.
void PrepareProcess();

// Runs the program: prepares the process, builds the tree, executes it with
// argv, returns the exit status. SIGINT/SIGTERM cancel the run so it unwinds
// and cleans up.
int Execute(int argc, char** argv);

std::unique_ptr<Command> newVersionCmd();
std::unique_ptr<Command> newReportCmd();

// Writes joined results as the check run writes a list's reports, from the
// check run's report flags on `cmd` (-o, --color, --detailed, --fail-under,
// --strict), with the same verdict.
Status WriteMergedReports(Command& cmd, const formatter::ResultMap& results);

}  // namespace tessary::cli
