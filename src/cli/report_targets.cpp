#include "cli/report_targets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "platform/errno.h"
#include "platform/strings.h"
#include "platform/tempfs.h"

namespace tessary::cli {
namespace {

bool knownFormat(const std::string& format) {
  return format == "text" || format == "json" || format == "yaml" || format == "csv";
}

std::string directoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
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
                    ": choose text, json, yaml or csv");
      if (t.path.empty()) return Fail("no file named in -o " + value + ": write -o FORMAT=PATH");
      for (const auto& other : targets)
        if (other.path == t.path) return Fail("two reports for one file: " + t.path);
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

Status CheckReportDirectory(const std::string& path) {
  std::string dir = directoryOf(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return Fail(Error::Wrap(SystemError("stat", dir, errno), "cannot write report " + path));
  if (!S_ISDIR(st.st_mode)) return Fail("cannot write report " + path + ": " + dir + " is not a directory");
  if (::access(dir.c_str(), W_OK) != 0)
    return Fail(Error::Wrap(SystemError("access", dir, errno), "cannot write report " + path));
  return {};
}

Status WriteReportFile(const std::string& path, const std::function<tessary::Error(Writer&)>& render) {
  auto fail = [&path](const tessary::Error& e) { return Fail(Error::Wrap(e, "failed to write report " + path)); };
  std::string dir = directoryOf(path);
  // Beside the target, so that the rename stays on one file system and a
  // reader of `path` sees the old report or the whole new one, never a part.
  auto staged = TempFile::Create("." + std::filesystem::path(path).filename().string() + ".tmp-*", dir);
  if (!staged) return fail(staged.error());
  FdWriter writer(staged->fd(), staged->path());
  if (tessary::Error e = render(writer)) return fail(e);
  if (::fchmod(staged->fd(), reportMode()) != 0) return fail(SystemError("chmod", staged->path(), errno));
  if (::fsync(staged->fd()) != 0) return fail(SystemError("fsync", staged->path(), errno));
  if (tessary::Error e = staged->close()) return fail(e);
  if (::rename(staged->path().c_str(), path.c_str()) != 0) return fail(SystemError("rename", path, errno));
  staged->release();
  return {};
}

}  // namespace tessary::cli
