/*
 * Runs a program on a new pseudo-terminal and collects its output, or opens a terminal pair for
 * use inside the test. The parent prepares arguments, environment and program path before forking,
 * then loops over polling, draining and checking for exit until the streams close or a time limit
 * applies. Both uses share the same raw terminal settings and the same drain routine, which needs
 * a non-blocking descriptor. Results gather in a PtyRun, or in the pair's own growing output
 * buffer.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

extern char** environ;

namespace tessary::testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the program exits, wait this long for the terminal to report hang-up;
// a grandchild that keeps the terminal open must not hold the test until its limit.
constexpr milliseconds kExitGrace(500);

struct termios RawTermios() {
  struct termios t;
  std::memset(&t, 0, sizeof t);
  ::cfmakeraw(&t);
  // Has a blocking read on the terminal return as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

struct winsize StandardWindow() {
  struct winsize w;
  std::memset(&w, 0, sizeof w);
  w.ws_row = 24;
  w.ws_col = 80;
  return w;
}

std::string ErrnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Close-on-exec keeps these descriptors out of programs started later; an inherited copy of the
// slave would stop the master from seeing a hang-up.
void SetFlags(int fd, bool nonBlocking) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  if (nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads everything available now from a non-blocking fd into `out`; false
// once the other side is gone (end of file, or EIO on a hung-up pty master).
bool Drain(int fd, std::string& out, bool* gotData = nullptr) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (gotData) *gotData = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now, the normal way out. On a blocking descriptor the read would wait here
    // instead.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Later changes win, and the split is at the first '='. With A=1 and B=2 inherited, the changes
// {"A=3", "B"} leave only A=3, while "B=" would keep B with an empty value.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& change : changes) {
    size_t eq = change.find('=');
    if (eq == std::string::npos) vars.erase(change);
    else vars[change.substr(0, eq)] = change.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The program's path, found on the PATH of the environment it will run with.
Expected<std::string> ResolveProgram(const std::string& name, const std::vector<std::string>& env) {
  // A name with a slash is not checked here; if it cannot be executed, the child exits with 127.
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH element means the current directory: "/a::/b" tries /a, then ".", then /b.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail("executable file not found in $PATH: " + name);
}

// The pointers borrow from `strings`, which must stay alive and unchanged while they are used. The
// closing null is the end marker execve expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void RecordStatus(int status, PtyRun& run) {
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
}

}  // namespace

Expected<PtyRun> RunInPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        milliseconds timeout, PtyStderr stderrMode, unsigned short columns) {
  if (argv.empty()) return Fail("no program to run");
  std::vector<std::string> envStrings = MergedEnvironment(env);
  auto program = ResolveProgram(argv[0], envStrings);
  if (!program) return Fail(program.error());
  // Everything the child needs is prepared here: between fork and exec it may
  // only make async-signal-safe calls.
  std::vector<std::string> argStrings = argv;
  std::vector<char*> cargv = CStrings(argStrings);
  std::vector<char*> cenv = CStrings(envStrings);

  int errPipe[2] = {-1, -1};
  const bool separate = stderrMode == PtyStderr::Separate;
  // Close-on-exec closes both original pipe ends in the program; only the copy made on descriptor
  // 2 survives.
  if (separate && ::pipe2(errPipe, O_CLOEXEC) != 0) return Fail(ErrnoText("pipe"));

  struct termios raw = RawTermios();
  struct winsize window = StandardWindow();
  window.ws_col = columns;
  int master = -1;
  // forkpty starts the child in a new session with the slave as its standard input, output and
  // error.
  pid_t pid = ::forkpty(&master, nullptr, &raw, &window);
  if (pid < 0) {
    std::string err = ErrnoText("forkpty");
    if (separate) {
      ::close(errPipe[0]);
      ::close(errPipe[1]);
    }
    return Fail(err);
  }
  // If execve returns, it has failed. _exit then ends the child without running the test process's
  // exit handlers or flushing its copied buffers, and the caller sees exit code 127.
  if (pid == 0) {
    if (separate) ::dup2(errPipe[1], STDERR_FILENO);  // dup2 clears close-on-exec on fd 2
    ::execve(program->c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }

  // The parent must drop its write end, or the error pipe would never report end of file.
  if (separate) {
    ::close(errPipe[1]);
    SetFlags(errPipe[0], true);
  }
  SetFlags(master, true);

  PtyRun run;
  bool masterOpen = true, errOpen = separate;
  bool exited = false;
  Clock::time_point exitedAt{};
  const Clock::time_point deadline = Clock::now() + timeout;
  // Output is read while the program runs, since a full terminal or pipe buffer would block it.
  // The 50 ms poll limit makes the exit and deadline checks happen even when the program is
  // silent.
  while (masterOpen || errOpen) {
    struct pollfd fds[2];
    nfds_t count = 0;
    int masterIdx = -1, errIdx = -1;
    if (masterOpen) {
      masterIdx = static_cast<int>(count);
      fds[count++] = {master, POLLIN, 0};
    }
    if (errOpen) {
      errIdx = static_cast<int>(count);
      fds[count++] = {errPipe[0], POLLIN, 0};
    }
    ::poll(fds, count, 50);
    // Tests for any event, not just POLLIN: a hang-up may arrive alone, and Drain has to run to
    // notice it.
    if (masterIdx >= 0 && fds[masterIdx].revents != 0) masterOpen = Drain(master, run.output);
    if (errIdx >= 0 && fds[errIdx].revents != 0) errOpen = Drain(errPipe[0], run.errors);

    const auto now = Clock::now();
    if (!exited) {
      int status = 0;
      // Exit does not end the loop at once, because the last output may still be waiting in the
      // terminal or pipe.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        RecordStatus(status, run);
        exited = true;
        exitedAt = now;
      } else if (now >= deadline) {
        ::kill(pid, SIGKILL);
        run.timedOut = true;
        // Reaps the killed child, normally giving signal 9 with exitCode left at -1. If it
        // finished just before the kill, its real status is recorded alongside timedOut.
        if (::waitpid(pid, &status, 0) == pid) RecordStatus(status, run);
        exited = true;
        exitedAt = now;
      }
    } else if (now - exitedAt >= kExitGrace) {
      // Something the program started still holds the terminal; take what came.
      if (masterOpen) Drain(master, run.output);
      if (errOpen) Drain(errPipe[0], run.errors);
      break;
    }
  }
  if (!exited) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) RecordStatus(status, run);
  }
  ::close(master);
  if (separate) ::close(errPipe[0]);
  return run;
}

Expected<PtyPair> PtyPair::Open() {
  struct termios raw = RawTermios();
  struct winsize window = StandardWindow();
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, &raw, &window) != 0) return Fail(ErrnoText("openpty"));
  // Only the master is non-blocking, as Drain requires. The slave stays blocking, so writers under
  // test see an ordinary terminal.
  SetFlags(master, true);
  SetFlags(slave, false);
  return PtyPair(master, slave);
}

PtyPair::PtyPair(PtyPair&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      output_(std::move(other.output_)) {}

PtyPair& PtyPair::operator=(PtyPair&& other) noexcept {
  // Without this check, self-assignment would close the pair's own descriptors.
  if (this != &other) {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = std::exchange(other.master_, -1);
    slave_ = std::exchange(other.slave_, -1);
    output_ = std::move(other.output_);
  }
  return *this;
}

PtyPair::~PtyPair() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool PtyPair::readSome(milliseconds wait) {
  struct pollfd fd = {master_, POLLIN, 0};
  // A negative timeout would make poll wait forever, so it is raised to 0.
  if (::poll(&fd, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) <= 0) return false;
  bool got = false;
  Drain(master_, output_, &got);
  return got;
}

bool PtyPair::ReadUntil(const std::function<bool(std::string_view)>& done, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so output from earlier reads can satisfy it even with a zero
    // limit.
    if (done(output_)) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // duration_cast rounds down: with 0.4 ms left it yields 0, and the extra millisecond avoids
    // spinning on polls that do not wait.
    readSome(std::min(milliseconds(50), std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
  }
}

void PtyPair::ReadUntilQuiet(milliseconds quiet, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto lastData = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now - lastData >= quiet || now >= deadline) return;
    // Sleeps until the nearer of the two ends. With quiet at 100 ms and data arriving at 30 ms,
    // lastData moves and the call returns at about 130 ms.
    auto wait = std::min(quiet - std::chrono::duration_cast<milliseconds>(now - lastData),
                         std::chrono::duration_cast<milliseconds>(deadline - now));
    if (readSome(wait + milliseconds(1))) lastData = Clock::now();
  }
}

}  // namespace tessary::testsupport
