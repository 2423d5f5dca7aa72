// Runs cut short, through the real binary: a time limit or a signal never
// yields a report, whatever the input's kind or depth; nothing is left behind
// (no temporary file, no child process); a reader that goes away ends the run
// quietly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "builders.h"
#include "support/testenv.h"

extern char** environ;

using namespace tessary;
using namespace tessary::archivetest;
using tessary::testing::ReadFile;
using tessary::testing::RunTessary;
using tessary::testing::TestDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;

std::string SmallZip() { return ZipBuilder().add("readme.txt", "hello").build(); }

// A cosign that records its process id and then takes its time: every nested
// archive with signature files beside it keeps the analysis busy.
void WriteSlowCosign(const TestDir& dir) {
  dir.writeProgram("cosign", "#!/bin/sh\necho $$ >> '" + dir.path() + "/cosign-pids'\nexec sleep 30\n");
}

// `count` small ZIPs, each beside the signature files that send it to cosign.
std::string ZipOfSignedZips(int count) {
  ZipBuilder zip;
  for (int i = 0; i < count; ++i) {
    std::string name = "nested" + std::to_string(i) + ".zip";
    zip.add(name, SmallZip(), kStored).add(name + ".ovn.sig", "c2ln").add(name + ".ovn.crt", "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n");
  }
  return zip.build();
}

std::vector<pid_t> CosignPids(const TestDir& dir) {
  std::vector<pid_t> pids;
  std::ifstream in(dir.path() + "/cosign-pids");
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

bool Running(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Cosign processes still running a moment after tessary ended (an orphan is
// reaped by init, which may take an instant).
std::vector<pid_t> LeftChildren(const TestDir& dir) {
  std::vector<pid_t> alive;
  for (int attempt = 0; attempt < 40; ++attempt) {
    alive.clear();
    for (pid_t p : CosignPids(dir))
      if (Running(p)) alive.push_back(p);
    if (alive.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  return alive;
}

// The binary started in the background with the environment RunTessary gives
// it, standard output and error going to the given descriptors.
pid_t StartTessary(const TestDir& dir, const std::vector<std::string>& args, int out, int err) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("TESSARY_", 0) == 0 || kv.rfind("PATH=", 0) == 0 || kv.rfind("TMPDIR=", 0) == 0 ||
        kv.rfind("HOME=", 0) == 0 || kv.rfind("NO_COLOR=", 0) == 0)
      continue;
    env.push_back(kv);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + dir.bin() + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("TMPDIR=" + dir.tmp());
  env.push_back("HOME=" + dir.path() + "/home");
  std::vector<std::string> argv{TESSARY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());

  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // SIGQUIT ends it with a core dump: none is wanted from a test.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status (128 + N when ended by signal N), or -1 after `limit`.
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

struct Files {
  int out, err;
  std::string outPath, errPath;
  explicit Files(const TestDir& dir)
      : outPath(dir.path() + "/stdout"), errPath(dir.path() + "/stderr") {
    out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~Files() {
    ::close(out);
    ::close(err);
  }
};

struct SignalCase {
  const char* name;
  int signal;
  std::chrono::milliseconds after;  // after the first cosign started
  bool twice;                       // a second signal right after the first
  bool afterAFinishedPath;          // a finished path before the slow one
};

// The signal arrives while nested analyses wait on cosign, early or late, once
// or twice: no report, one line, 128 + the signal, nothing left behind.
TEST(Interruption, ASignalEndsTheRunWithoutAReportAndLeavesNothing) {
  const SignalCase cases[] = {
      {"Ctrl-C as cosign starts", SIGINT, 0ms, false, false},
      {"SIGTERM a little later", SIGTERM, 400ms, false, false},
      {"a closed terminal", SIGHUP, 1000ms, false, false},
      {"Ctrl-C twice", SIGINT, 200ms, true, false},
      {"SIGTERM twice at once", SIGTERM, 0ms, true, false},
      {"Ctrl-C on the second of two paths", SIGINT, 300ms, false, true},
      // Cleaned up like the others, then the default death of SIGQUIT.
      {"SIGQUIT", SIGQUIT, 300ms, false, false},
      {"SIGQUIT twice", SIGQUIT, 0ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    WriteSlowCosign(dir);
    std::string input = dir.write("big.zip", ZipOfSignedZips(30));
    Files files(dir);
    std::vector<std::string> args{"-o", "json", "-d", input};
    if (c.afterAFinishedPath) args.insert(args.begin() + 3, dir.write("plain.zip", SmallZip()));
    pid_t pid = StartTessary(dir, args, files.out, files.err);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 3000 && CosignPids(dir).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_THAT(CosignPids(dir), Not(IsEmpty())) << "cosign never started";
    std::this_thread::sleep_for(c.after);

    ::kill(pid, c.signal);
    if (c.twice) {
      std::this_thread::sleep_for(5ms);
      ::kill(pid, c.signal);
    }
    // Well beyond the promised 2 s: this catches a hang, it is no benchmark.
    EXPECT_EQ(WaitFor(pid, 10s), 128 + c.signal);
    EXPECT_EQ(ReadFile(files.outPath), "");
    EXPECT_EQ(ReadFile(files.errPath), "interrupted\n");
    EXPECT_THAT(dir.leftovers(), IsEmpty());
    EXPECT_THAT(LeftChildren(dir), IsEmpty());
  }
}

// Under a time limit every kind of input fails alike, however deep the slow
// part sits, and a cut-short analysis is never a (higher) coverage.
TEST(Interruption, TheTimeLimitFailsEveryKindOfInputAlike) {
  TestDir dir;
  WriteSlowCosign(dir);
  std::string signedZips = ZipOfSignedZips(4);
  dir.write("walk/a.zip", SmallZip());
  dir.write("walk/sub/slow.zip", signedZips);
  const std::pair<const char*, std::string> inputs[] = {
      {"ZIP", dir.write("slow.zip", signedZips)},
      {"ZIP in a ZIP", ZipBuilder().add("inner.zip", signedZips, kStored).write(dir.path() + "/outer.zip")},
      {"directory", dir.path() + "/walk"},
      {"TAR", dir.write("slow.tgz", Gzip(TarBuilder().add("inner.zip", signedZips).build()))},
      {"APK", dir.write("slow.apk", BuildApk("pkgname = p\n", TarBuilder().add("usr/inner.zip", signedZips)))},
  };
  for (const auto& [kind, input] : inputs) {
    SCOPED_TRACE(kind);
    auto run = RunTessary(dir, {"-o", "json", "--analysis-timeout", "700ms", input});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("context deadline exceeded"));
    EXPECT_THAT(dir.leftovers(), IsEmpty());
    EXPECT_THAT(LeftChildren(dir), IsEmpty());
  }
}

// A child the run no longer waits for is asked to end (SIGTERM), so that it
// can remove what it made; one that ignores the request is killed after a
// short grace. Either way none is left.
TEST(Interruption, ChildrenAreAskedToEndBeforeTheyAreKilled) {
  struct Case {
    const char* name;
    std::string trap;  // installed before the process id is recorded
    bool marksTermination;
  };
  for (const auto& c : {Case{"removes its files on SIGTERM", "trap 'echo $$ >> \"$D/cosign-terms\"; exit 143' TERM", true},
                        Case{"ignores SIGTERM", "trap '' TERM", false}}) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    dir.writeProgram("cosign", "#!/bin/sh\nD='" + dir.path() + "'\n" + c.trap +
                                   "\necho $$ >> \"$D/cosign-pids\"\nsleep 30 &\nwait\n");
    std::string input = dir.write("slow.zip", ZipOfSignedZips(2));
    auto run = RunTessary(dir, {"-o", "json", "--analysis-timeout", "700ms", input});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_THAT(run.err, HasSubstr("context deadline exceeded"));
    auto started = CosignPids(dir);
    ASSERT_THAT(started, Not(IsEmpty()));
    if (c.marksTermination) {
      std::vector<pid_t> terminated;
      std::ifstream in(dir.path() + "/cosign-terms");
      for (pid_t p; in >> p;) terminated.push_back(p);
      EXPECT_THAT(terminated, ::testing::UnorderedElementsAreArray(started));
    }
    EXPECT_THAT(LeftChildren(dir), IsEmpty());
    EXPECT_THAT(dir.leftovers(), IsEmpty());
  }
}

// With several paths, the one the limit ended is an error block of its own;
// the others are still reported.
TEST(Interruption, SeveralPathsReportTheTimedOutOneAsAnError) {
  TestDir dir;
  WriteSlowCosign(dir);
  std::string slow = dir.write("slow.zip", ZipOfSignedZips(4));
  std::string plain = ZipBuilder().add("in.zip", SmallZip()).write(dir.path() + "/plain.zip");
  auto run = RunTessary(dir, {"--analysis-timeout", "700ms", plain, slow});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Error analyzing " + slow + ":\n"));
  EXPECT_THAT(run.err, HasSubstr("context deadline exceeded"));
  EXPECT_THAT(run.out, HasSubstr(plain));
  EXPECT_THAT(run.out, Not(HasSubstr(slow)));
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

// A reader that has gone ends the run quietly, as SIGPIPE ends a Unix tool;
// a sink that is full is still a failure to report.
TEST(Interruption, AClosedOutputPipeEndsQuietly) {
  TestDir dir;
  std::string input = ZipBuilder().add("a.zip", SmallZip()).add("b.tgz", Gzip(TarBuilder().add("x.zip", SmallZip()).build()))
                          .write(dir.path() + "/input.zip");
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  ::close(pipeEnds[0]);
  Files files(dir);
  pid_t pid = StartTessary(dir, {"-d", input}, pipeEnds[1], files.err);
  ::close(pipeEnds[1]);
  EXPECT_EQ(WaitFor(pid, 60s), 141);
  EXPECT_EQ(ReadFile(files.errPath), "");
  EXPECT_THAT(dir.leftovers(), IsEmpty());

  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  pid = StartTessary(dir, {"-d", input}, full, files.err);
  ::close(full);
  EXPECT_EQ(WaitFor(pid, 60s), 1);
  EXPECT_THAT(ReadFile(files.errPath), HasSubstr("Error: failed to format output: write /dev/stdout: no space left on device"));
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

}  // namespace
