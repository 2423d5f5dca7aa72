#pragma once
// A program running beside a test (a registry, a Redis, a run of the binary
// the test kills): started at once, its output to a log file, stopped
// (SIGTERM, then SIGKILL) and reaped when the object goes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessary::testing {

class BackgroundProcess {
public:
  // argv[0] is looked up on PATH. `environment` ("NAME=value" each) replaces
  // the test's own when given.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath,
                    const std::optional<std::vector<std::string>>& environment = std::nullopt);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` unless the process has been reaped (its id may be another's by
  // then). This and wait() belong to the thread that owns the object.
  void signal(int sig) const;
  // Waits for the end; waitpid's status (-1 when it never started).
  int wait();

private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped
};

}  // namespace tessary::testing
