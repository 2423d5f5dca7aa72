#pragma once
// Helpers shared by the test executables: a private temporary directory per
// test, fake outside programs first on PATH, and running the built binary.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary::testing {

// A fresh directory for one test, removed with everything in it at the end.
// Children started with RunTessary get it (its "tmp" subdirectory) as TMPDIR,
// so tests can prove nothing was left behind.
class TestDir {
public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  // Directory given to the binary as TMPDIR.
  std::string tmp() const { return path_ + "/tmp"; }
  // Directory put first on PATH for fake programs.
  std::string bin() const { return path_ + "/bin"; }
  // Writes a file (parents created) and returns its path.
  std::string write(const std::string& relative, const std::string& content, int mode = 0644) const;
  // Writes an executable script into bin().
  std::string writeProgram(const std::string& name, const std::string& script) const;
  // Names left in tmp() (empty when the run cleaned up after itself).
  std::vector<std::string> leftovers() const;

private:
  std::string path_;
};

struct RunOutput {
  std::string out;
  std::string err;
  int exitCode = -1;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to / replacing the inherited environment
  std::vector<std::string> unset;          // removed from it
  std::optional<std::string> cwd;
  int timeoutSeconds = 120;
  bool closeStdout = false;  // start the binary with descriptor 1 closed (out stays empty)
  double killAfterSeconds = 0;  // when set: SIGKILL after this long (through coreutils' timeout)
  // A command the binary is started through, its path and arguments
  // following (another user, a lower limit); empty: started directly.
  std::vector<std::string> launcher;
};

// Runs the built tessary binary. PATH gets dir.bin() first, TMPDIR is dir.tmp(),
// HOME is dir.path()/home (so no user configuration leaks in), NO_COLOR unset.
RunOutput RunTessary(const TestDir& dir, const std::vector<std::string>& args, const RunOptions& opts = {});

// The environment RunTessary gives the binary ("NAME=value" each), for a run
// the test starts itself (one it kills at a moment of its choosing).
std::vector<std::string> TessaryEnvironment(const TestDir& dir, const RunOptions& opts = {});

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

// A report with the random part of temporary names made alike: detailed
// reports name the unpacked copies, whose directories differ from run to run.
std::string WithStableTemporaryNames(const std::string& report);
// How often `needle` occurs in `text`.
size_t CountOccurrences(const std::string& text, const std::string& needle);

}  // namespace tessary::testing
