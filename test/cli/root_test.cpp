// Process start-up and the lifetime of the command tree, in-process and
// through the built binary.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/root.h"
#include "config/store.h"
#include "formatter/formatter.h"
#include "platform/environment.h"

using namespace tessary;

extern char** environ;

TEST(Startup, SignatureMarkersAreRemovedBeforeAnythingReadsThem) {
  ::setenv("TESSARY_FOUND_SIGNATURES", "true", 1);
  ::setenv("TESSARY_SIGNATURE_SOURCE", "remote", 1);
  environment::TakeSnapshot();
  cli::PrepareProcess();
  EXPECT_EQ(std::getenv("TESSARY_FOUND_SIGNATURES"), nullptr) << "children must not inherit them either";
  EXPECT_EQ(std::getenv("TESSARY_SIGNATURE_SOURCE"), nullptr);
  EXPECT_EQ(environment::Get("TESSARY_FOUND_SIGNATURES"), "");
  EXPECT_EQ(environment::Get("TESSARY_SIGNATURE_SOURCE"), "");
}

// The binary writes to a pipe nobody reads: the write fails and the program
// ends normally instead of being killed by SIGPIPE. The child is given the
// default disposition, since an ignored signal would be inherited from here.
TEST(Startup, AClosedStandardOutputFailsWritesInsteadOfKilling) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeOnly);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(TESSARY_BINARY), const_cast<char*>("version"), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, TESSARY_BINARY, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status));
}

// The store reads flags only while their tree lives; afterwards a key reads as
// unbound instead of touching freed flags (AddressSanitizer catches the latter).
TEST(FlagStore, KeysReadAsUnboundOnceTheTreeIsGone) {
  {
    auto root = cli::NewRootCmd();
    ASSERT_TRUE(root->flag("verbose")->set("true"));
    ASSERT_TRUE(root->flag("output")->set("json"));
    EXPECT_TRUE(config::GlobalStore().getBool("verbose"));
    EXPECT_EQ(config::GlobalStore().getString("output"), "json");
    EXPECT_EQ(config::GlobalStore().getString("progress"), "") << "--progress is not bound";
  }
  EXPECT_FALSE(config::GlobalStore().getBool("verbose"));
  EXPECT_EQ(config::GlobalStore().getString("output"), "");
}

// The report flags are read from whichever command writes the reports: one
// that lacks one (a flag renamed in one tree only) fails with its name
// instead of reading as a default.
TEST(CheckOptions, AReportCommandWithoutAReportFlagFailsLoudly) {
  cmdline::Command bare;
  bare.use = "merge";
  auto written = cli::WriteMergedReports(bare, formatter::ResultMap{});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "flag accessed but not defined: output");

  bare.flags().addString("output", "o", "text", "format");
  bare.flags().addString("colour", "", "auto", "a renamed --color");
  written = cli::WriteMergedReports(bare, formatter::ResultMap{});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "flag accessed but not defined: color");
}
