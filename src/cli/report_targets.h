#pragma once
// Where the check run's reports go: the values of -o/--output, each a format
// for standard output ("json") or a format and a file ("json=report.json").

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/writer.h"

namespace tessary::cmdline {
class FlagSet;
}

namespace tessary::cli {

struct ReportTarget {
  std::string format;  // "text", "json", "yaml", "csv", "sarif" or "cyclonedx"
  std::string path;    // empty: standard output
};

// Parses the values in command-line order. "FORMAT" keeps its old meaning
// (any name but the six gives text); "FORMAT=PATH" needs one of the six and
// a path, and a path that names standard output (/dev/stdout) stands for it.
// Fails on two reports for standard output or two for one file.
Expected<std::vector<ReportTarget>> ParseReportTargets(const std::vector<std::string>& values);

// The flags of a command that writes the check run's reports and gives its
// verdict: -o, --no-color, --color, -q, --fail-under, --strict and -d, read
// back by the check run. `strictHelp` says what --strict counts there.
void AddReportFlags(cmdline::FlagSet& flags, const std::string& strictHelp);

// Fails when the report could not be written to `path` (see
// CheckOutputPath); checked before the analysis so that a long run does not
// end unable to save its report.
Status CheckReportDirectory(const std::string& path);

// Writes what `render` produces to `path` (see WriteOutputFile): a regular
// file or a new path in one step, through a temporary file beside it that is
// synced and renamed over it, so that an earlier file stays as it was on any
// failure; a link's target the same way; a device or a named pipe written into.
Status WriteReportFile(const std::string& path, const std::function<Status(Writer&)>& render);

}  // namespace tessary::cli
