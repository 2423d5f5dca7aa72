#include "cli/report_targets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/command.h"
#include "platform/output_file.h"
#include "platform/strings.h"

namespace tessary::cli {
namespace {

bool knownFormat(const std::string& format) {
  return format == "text" || format == "json" || format == "yaml" || format == "csv" || format == "sarif" ||
         format == "cyclonedx";
}

// The report is no secret: it gets the mode a new file of the user's would
// (0666 less the umask), not the 0600 of a temporary file. The umask can only
// be read by setting it; the analyses have ended when reports are written.
mode_t reportMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

Expected<std::vector<ReportTarget>> ParseReportTargets(const std::vector<std::string>& values) {
  std::vector<ReportTarget> targets;
  std::optional<std::string> stdoutValue;  // the value that named the report on standard output
  for (const auto& value : values) {
    ReportTarget t;
    auto eq = value.find('=');
    if (eq == std::string::npos) {
      t.format = strings::ToLower(value);
      if (!knownFormat(t.format)) t.format = "text";
      if (stdoutValue)
        return Fail("only one report can go to standard output, got -o " + *stdoutValue + " and -o " + value +
                    " (write the others to files with -o FORMAT=PATH)");
      stdoutValue = value;
    } else {
      t.format = strings::ToLower(value.substr(0, eq));
      t.path = value.substr(eq + 1);
      if (!knownFormat(t.format))
        return Fail("unknown report format \"" + value.substr(0, eq) + "\" in -o " + value +
                    ": choose text, json, yaml, csv, sarif or cyclonedx");
      if (t.path.empty()) return Fail("no file named in -o " + value + ": write -o FORMAT=PATH");
      // "json=/dev/stdout", as CI scripts often write it, is the report on
      // standard output: one of its kind, and owning it against diagnostics.
      if (StandardStreamNamed(t.path) == STDOUT_FILENO) {
        if (stdoutValue)
          return Fail("only one report can go to standard output, got -o " + *stdoutValue + " and -o " + value);
        stdoutValue = value;
        t.path.clear();
        targets.push_back(std::move(t));
        continue;
      }
      for (const auto& other : targets)
        if (other.path == t.path) return Fail("two reports for one file: " + t.path);
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

void AddReportFlags(cmdline::FlagSet& flags, const std::string& strictHelp) {
  flags.addString("output", "o", "text",
                  "Output format (text, json, yaml, csv, sarif, cyclonedx); FORMAT=PATH writes that report to a file, repeatable");
  flags.addBool("no-color", "", false, "Disable colored output");
  flags.addString("color", "", "auto", "Colour the text report: auto, always or never");
  flags.addBool("quiet", "q", false, "Print only the report and errors");
  flags.addString("fail-under", "", "", "Exit with status 2 when the coverage is below this percentage");
  flags.addBool("strict", "", false, strictHelp);
  flags.addBool("detailed", "d", false, "Show detailed per-artifact results");
}

Status CheckReportDirectory(const std::string& path) {
  if (auto checked = CheckOutputPath(path); !checked)
    return Fail(Error::Wrap(checked.error(), "cannot write report " + path));
  return {};
}

Status WriteReportFile(const std::string& path, const std::function<Status(Writer&)>& render) {
  if (auto written = WriteOutputFile(path, {reportMode()}, render); !written)
    return Fail(Error::Wrap(written.error(), "failed to write report " + path));
  return {};
}

}  // namespace tessary::cli
