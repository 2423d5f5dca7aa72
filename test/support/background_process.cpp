/*
 * Forks and execs a program with its output going to a log, then follows it until it is reaped.
 * running() and wait() both reap through waitpid and keep the result in status_. Once that is set,
 * signal() sends nothing and wait() returns the stored status.
 */
#include "support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/process.h"

namespace tessary::testing {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath,
                                     const std::optional<std::vector<std::string>>& environment) {
  // Everything the child needs is prepared before fork: other threads may hold locks.
  std::string program = LookPath(argv[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (environment) {
    for (const auto& e : *environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  // O_CLOEXEC closes this descriptor at exec; the dup2 copies on 1 and 2 don't inherit the flag,
  // so they stay open.
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // exec returns only on failure, and _exit then skips the exit handlers and stdio buffers
    // copied from the parent.
    if (environment) ::execve(program.c_str(), args.data(), env.data());
    else ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  if (log >= 0) ::close(log);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0 || status_) return;
  signal(SIGTERM);
  // 100 polls 50 ms apart allow about 5 seconds before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (!running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  signal(SIGKILL);
  wait();
}

bool BackgroundProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = status;
  return false;
}

void BackgroundProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

int BackgroundProcess::wait() {
  if (pid_ <= 0) return -1;
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  return *status_;
}

}  // namespace tessary::testing
