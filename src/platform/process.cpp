#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/environment.h"
#include "platform/fd.h"
#include "platform/errno.h"
#include "platform/gcc_string_warnings.h"

extern char** environ;

namespace tessary {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool makePipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// A one-way local stream socket in place of a pipe. Its buffer is asked for
// at 1 MiB (the system may grant less); the writer is woken once a quarter
// of it is left unread.
bool makeSocketChannel(UniqueFd& r, UniqueFd& w) {
  int s[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return false;
  r.reset(s[0]);
  w.reset(s[1]);
  int size = 1 << 20;
  (void)::setsockopt(w.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::shutdown(r.get(), SHUT_WR) != 0 || ::shutdown(w.get(), SHUT_RD) != 0) return false;
  return true;
}

Error exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return Error::Typed(ExitError{code, 0}, "exit status " + std::to_string(code));
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  const char* name = sig == SIGKILL ? "killed" : (sig ? ::strsignal(sig) : "unknown");
  return Error::Typed(ExitError{-1, sig}, std::string("signal: ") + name);
}

// The ends of the pipes between us and one child; ours stay open, the
// child's are closed once it has been spawned.
struct ChildPipes {
  bool feedStdin = false;
  StdinChannel stdinChannel = StdinChannel::Pipe;
  UniqueFd inR, inW, outR, outW, errR, errW;
};

Status openPipes(ChildPipes& p) {
  auto makeStdin = p.stdinChannel == StdinChannel::Socket ? makeSocketChannel : makePipe;
  if ((p.feedStdin && !makeStdin(p.inR, p.inW)) || !makePipe(p.outR, p.outW) || !makePipe(p.errR, p.errW))
    return Fail(std::string("pipe: ") + ErrnoText(errno));
  return {};
}

// posix_spawn and its helpers return an error number instead of setting errno.
Status checkSpawnCall(const char* call, int rc) {
  if (rc == 0) return {};
  return Fail(std::string(call) + ": " + ErrnoText(rc));
}

// The file actions and attributes of one posix_spawn call, destroyed on every
// way out once initialised.
class SpawnPlan {
public:
  SpawnPlan() = default;
  ~SpawnPlan() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
    if (attrReady_) posix_spawnattr_destroy(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Standard input from its pipe or /dev/null, output and error into their
  // pipes, and the working directory.
  Status redirect(const ChildPipes& p, const std::optional<std::string>& workingDir) {
    TRY_STATUS(checkSpawnCall("posix_spawn_file_actions_init", posix_spawn_file_actions_init(&actions_)));
    actionsReady_ = true;
    auto addDup = [this](int fd, int childFd) {
      return checkSpawnCall("posix_spawn_file_actions_adddup2", posix_spawn_file_actions_adddup2(&actions_, fd, childFd));
    };
    if (p.feedStdin)
      TRY_STATUS(addDup(p.inR.get(), 0));
    else
      TRY_STATUS(checkSpawnCall("posix_spawn_file_actions_addopen",
                                posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)));
    TRY_STATUS(addDup(p.outW.get(), 1));
    TRY_STATUS(addDup(p.errW.get(), 2));
    if (workingDir)
      TRY_STATUS(checkSpawnCall("posix_spawn_file_actions_addchdir_np",
                                posix_spawn_file_actions_addchdir_np(&actions_, workingDir->c_str())));
    return {};
  }

  // Own process group, so a kill on cancellation also reaches grandchildren;
  // no blocked signals and default dispositions, whatever ours are.
  Status isolate() {
    TRY_STATUS(checkSpawnCall("posix_spawnattr_init", posix_spawnattr_init(&attr_)));
    attrReady_ = true;
    TRY_STATUS(checkSpawnCall("posix_spawnattr_setflags",
                              posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                                   POSIX_SPAWN_SETSIGDEF)));
    TRY_STATUS(checkSpawnCall("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&attr_, 0)));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    TRY_STATUS(checkSpawnCall("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attr_, &none)));
    TRY_STATUS(checkSpawnCall("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&attr_, &all)));
    return {};
  }

  // Starts `exe`; fails with "fork/exec <exe>: <reason>".
  Expected<pid_t> spawn(const std::string& exe, const std::vector<std::string>& argv,
                        const std::optional<std::vector<std::string>>& environment) {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    std::vector<char*> cenv;
    if (environment) {
      for (const auto& e : *environment) cenv.push_back(const_cast<char*>(e.c_str()));
      cenv.push_back(nullptr);
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions_, &attr_, cargv.data(), environment ? cenv.data() : environ);
    if (rc != 0) return Fail("fork/exec " + exe + ": " + ErrnoText(rc));
    return pid;
  }

private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actionsReady_ = false;
  bool attrReady_ = false;
};

Expected<pid_t> spawnChild(const std::string& exe, const std::vector<std::string>& argv, const ProcessOptions& opts,
                           ChildPipes& pipes) {
  auto pid = [&]() -> Expected<pid_t> {
    SpawnPlan plan;
    TRY_STATUS(plan.redirect(pipes, opts.workingDir));
    TRY_STATUS(plan.isolate());
    return plan.spawn(exe, argv, opts.environment);
  }();
  // The child holds its own copies now (or never will).
  pipes.inR.reset();
  pipes.outW.reset();
  pipes.errW.reset();
  return pid;
}

// Standard input goes through a feeder thread so a program that does not
// read its input cannot block us from draining its output.
std::thread startFeeder(ChildPipes& pipes, const ProcessOptions& opts, Error& feedErr) {
  if (!pipes.feedStdin) return {};
  int fd = pipes.inW.release();
  return std::thread([fd, &opts, &feedErr] {
    if (opts.stdinFeeder) {
      if (auto fed = opts.stdinFeeder(fd); !fed) feedErr = fed.error();
    } else {
      const std::string& s = *opts.stdinText;
      size_t off = 0;
      while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EPIPE: the program closed its input
        off += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });
}

// The children started and not yet reaped. A child leaves the set before it
// is reaped, so its process-group id is never killed after it could be reused.
// Never destroyed: a thread may consult it while the process exits.
struct LiveChildren {
  std::mutex mu;
  std::set<pid_t> groups;
  bool ending = false;
};

LiveChildren& liveChildren() {
  static auto* registry = new LiveChildren;
  return *registry;
}

void trackChild(pid_t pid) {
  auto& reg = liveChildren();
  std::lock_guard lock(reg.mu);
  if (reg.ending) ::kill(-pid, SIGKILL);
  else reg.groups.insert(pid);
}

void untrackChild(pid_t pid) {
  auto& reg = liveChildren();
  std::lock_guard lock(reg.mu);
  reg.groups.erase(pid);
}

// How long a child's process group has, once asked to end, before it is
// killed: a program such as cosign removes its own temporary files on
// SIGTERM, which SIGKILL would leave behind. Well inside the time the whole
// process gives its analyses to unwind after a signal, after which every
// child left is killed at once (KillLiveChildren).
constexpr auto kTerminationGrace = std::chrono::seconds(1);

// Ends the child's process group when the context has ended: SIGTERM first,
// SIGKILL once the grace has passed.
struct Killer {
  const Ctx& ctx;
  pid_t pid;
  bool terminated = false;  // asked to end: the result is the context's error
  bool killed = false;
  std::chrono::steady_clock::time_point terminatedAt{};
  void killIfDone() {
    if (killed) return;
    if (!terminated) {
      if (!ctx.done()) return;
      ::kill(-pid, SIGTERM);
      terminated = true;
      terminatedAt = std::chrono::steady_clock::now();
      return;
    }
    if (std::chrono::steady_clock::now() - terminatedAt >= kTerminationGrace) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  }
};

// Reads standard output and error until both are closed, killing the child
// when the context ends meanwhile.
void drainOutput(ChildPipes& pipes, bool captureStdout, Killer& killer, ProcessOutput& output) {
  char buf[65536];
  while (pipes.outR.get() >= 0 || pipes.errR.get() >= 0) {
    killer.killIfDone();
    pollfd fds[2];
    nfds_t n = 0;
    if (pipes.outR.get() >= 0) fds[n++] = {pipes.outR.get(), POLLIN, 0};
    if (pipes.errR.get() >= 0) fds[n++] = {pipes.errR.get(), POLLIN, 0};
    int pr = ::poll(fds, n, 50);
    if (pr < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      UniqueFd& which = fds[i].fd == pipes.outR.get() ? pipes.outR : pipes.errR;
      if (got <= 0) {
        which.reset();
        continue;
      }
      if (&which == &pipes.outR) {
        if (captureStdout) output.out.append(buf, static_cast<size_t>(got));
      } else {
        output.err.append(buf, static_cast<size_t>(got));
      }
    }
  }
}

// Waits for the child to exit, killing it when the context ends meanwhile;
// returns its wait status.
int reapChild(Killer& killer) {
  // Wait for the exit without reaping (WNOWAIT), so the child can leave the
  // live set while its id still belongs to it. A process descriptor wakes us
  // the moment the child exits (its output pipes close just before that, so
  // the first look usually comes too early); without one, look again every
  // few milliseconds.
  UniqueFd exitWatch(static_cast<int>(::syscall(SYS_pidfd_open, killer.pid, 0)));
  while (true) {
    siginfo_t info{};
    int w = ::waitid(P_PID, static_cast<id_t>(killer.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == killer.pid) break;
    if (w < 0 && errno != EINTR) break;
    killer.killIfDone();
    if (exitWatch.get() >= 0) {
      pollfd pfd{exitWatch.get(), POLLIN, 0};
      ::poll(&pfd, 1, 20);
    } else if (killer.terminated) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      killer.ctx.sleepFor(std::chrono::milliseconds(20));
    }
  }
  untrackChild(killer.pid);
  int status = 0;
  while (::waitpid(killer.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

void KillLiveChildren() {
  auto& reg = liveChildren();
  std::lock_guard lock(reg.mu);
  reg.ending = true;
  for (pid_t group : reg.groups) ::kill(-group, SIGKILL);
}

std::string LookPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string{};
  std::stringstream dirs(environment::Get("PATH"));
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    if (dir.empty()) dir = ".";
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

ProcessResult RunProcess(const Ctx& ctx, const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ProcessResult res;
  if (argv.empty()) {
    res.error = Error::New("exec: no command");
    return res;
  }
  std::string exe = LookPath(argv[0]);
  if (exe.empty()) {
    res.error = Error::New("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    return res;
  }
  if (auto e = ctx.err()) {
    res.error = e;
    return res;
  }
  ChildPipes pipes;
  pipes.feedStdin = opts.stdinText.has_value() || static_cast<bool>(opts.stdinFeeder);
  if (opts.stdinFeeder) pipes.stdinChannel = opts.stdinChannel;
  if (auto opened = openPipes(pipes); !opened) {
    res.error = opened.error();
    return res;
  }
  auto pid = spawnChild(exe, argv, opts, pipes);
  if (!pid) {
    res.error = pid.error();
    return res;
  }

  trackChild(*pid);

  Error feedErr;
  std::thread feeder = startFeeder(pipes, opts, feedErr);
  Killer killer{ctx, *pid};
  drainOutput(pipes, opts.captureStdout, killer, res.output);
  int status = reapChild(killer);
  if (feeder.joinable()) feeder.join();

  if (killer.terminated) {
    res.error = ctx.err();
    if (!res.error) res.error = Canceled();
    return res;
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.error = exitError(status);
    return res;
  }
  if (feedErr) res.error = feedErr;
  return res;
}

}  // namespace tessary
