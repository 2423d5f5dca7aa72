#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <mutex>
#include <thread>

#include "platform/errno.h"

extern char** environ;

namespace tessary {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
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

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string{};
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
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
  // A program that closes its input early must not kill us with SIGPIPE.
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  Fd inR, inW, outR, outW, errR, errW;
  bool wantStdin = opts.stdinText.has_value() || static_cast<bool>(opts.stdinFeeder);
  if ((wantStdin && !makePipe(inR, inW)) || !makePipe(outR, outW) || !makePipe(errR, errW)) {
    res.error = Error::New("pipe: " + ErrnoText(errno));
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (wantStdin) posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  if (opts.workingDir) posix_spawn_file_actions_addchdir_np(&fa, opts.workingDir->c_str());

  // Own process group, so a kill on cancellation also reaches grandchildren.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<char*> cenv;
  if (opts.environment) {
    for (const auto& e : *opts.environment) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), opts.environment ? cenv.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  inR.close();
  outW.close();
  errW.close();
  if (rc != 0) {
    res.error = Error::New("fork/exec " + exe + ": " + ErrnoText(rc));
    return res;
  }

  // Standard input goes through a feeder thread so a program that does not
  // read its input cannot block us from draining its output.
  std::thread feeder;
  Error feedErr;
  if (wantStdin) {
    int fd = inW.fd;
    inW.fd = -1;
    feeder = std::thread([fd, &opts, &feedErr] {
      if (opts.stdinFeeder) {
        feedErr = opts.stdinFeeder(fd);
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

  bool killed = false;
  char buf[65536];
  while (outR.fd >= 0 || errR.fd >= 0) {
    if (!killed && ctx.done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    pollfd fds[2];
    int n = 0;
    if (outR.fd >= 0) fds[n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) fds[n++] = {errR.fd, POLLIN, 0};
    int pr = ::poll(fds, n, 50);
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      Fd& which = fds[i].fd == outR.fd ? outR : errR;
      if (got <= 0) {
        which.close();
        continue;
      }
      if (&which == &outR) {
        if (opts.captureStdout) res.output.out.append(buf, static_cast<size_t>(got));
      } else {
        res.output.err.append(buf, static_cast<size_t>(got));
      }
    }
  }

  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (!killed && ctx.done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (killed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    else ctx.sleepFor(std::chrono::milliseconds(20));
  }
  if (feeder.joinable()) feeder.join();

  if (killed) {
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
