#pragma once
// Where the check run's reports go: the values of -o/--output, each a format
// for standard output ("json") or a format and a file ("json=report.json").

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/writer.h"

namespace tessary::cli {

struct ReportTarget {
  std::string format;  // "text", "json", "yaml" or "csv"
  std::string path;    // empty: standard output
};

// Parses the values in command-line order. "FORMAT" keeps its old meaning
// (any name but the four gives text); "FORMAT=PATH" needs one of the four and
// a path. Fails on two reports for standard output or two for one file.
Expected<std::vector<ReportTarget>> ParseReportTargets(const std::vector<std::string>& values);

// Fails when the file's directory does not exist, is no directory, or cannot
// be written; checked before the analysis so that a long run does not end
// unable to save its report.
Status CheckReportDirectory(const std::string& path);

// Writes what `render` produces to `path` in one step: into a temporary file
// beside it, synced, then renamed over it. On any failure the temporary file
// is removed and an earlier file at `path` stays as it was.
Status WriteReportFile(const std::string& path, const std::function<tessary::Error(Writer&)>& render);

}  // namespace tessary::cli
