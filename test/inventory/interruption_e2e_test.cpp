// An inventory run cut short by a signal: the old file stays whole, nothing
// is staged beside it, and the run says so in one line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixture.h"

extern char** environ;

using namespace tessary::testing;
using namespace std::chrono_literals;

TEST(InventoryInterruption, SignalLeavesTheOldFileWhole) {
  TestDir dir;
  const std::string out = dir.write("inv.json", "previous inventory");
  // Half of a large answer, then a long pause: the run is mid-transfer when the signal comes.
  Reply stalled = Reply::Ok(AQLAnswer(std::vector<std::string>(2000, AQLHit("libs", "com/acme/app/1.0", "app-1.0.jar"))));
  stalled.stallSeconds = 30;
  LoopbackServer server([&](const RecordedRequest&) { return stalled; });

  const std::string errPath = dir.path() + "/stderr";
  std::vector<std::string> argv = {TESSARY_BINARY, "inventory", "-e", "java", "-o", out,
                                   "jfrog:" + server.url() + "/artifactory/libs"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("TMPDIR=", 0) != 0 && kv.find("PROXY") == std::string::npos && kv.find("proxy") == std::string::npos)
      env.push_back(kv);
  }
  env.push_back("TMPDIR=" + dir.tmp());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // into the body
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(ReadFile(errPath), "interrupted\n");
  EXPECT_EQ(ReadFile(out), "previous inventory");
  EXPECT_TRUE(StagedFiles(dir.path()).empty());
  EXPECT_TRUE(dir.leftovers().empty());
}
