/*
 * Runs real commands through RunProcess and checks what comes back when they succeed, fail, stop
 * reading early, outlast their context or cannot start. A result carries the captured output
 * beside the error, so text printed before a failure can still be checked. Input reaches a command
 * either as fixed text or from a feeder callback that writes to a descriptor. The tests need sh,
 * printf, wc and head on the search path, and /proc for counting descriptors.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fd.h"
#include "platform/process.h"

using namespace std::chrono_literals;
using namespace tessary;

TEST(Process, CapturesOutputAndExitStatus) {
  auto ok = RunProcess(Ctx::Background(), {"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok.ok()) << ok.error.message();
  EXPECT_EQ(ok.output.out, "out\n");
  EXPECT_EQ(ok.output.err, "err\n");

  auto failed = RunProcess(Ctx::Background(), {"sh", "-c", "echo partial; exit 3"});
  EXPECT_EQ(failed.error.message(), "exit status 3");
  ASSERT_NE(failed.error.find<ExitError>(), nullptr);
  EXPECT_EQ(failed.error.find<ExitError>()->exitCode, 3);
  EXPECT_EQ(failed.output.out, "partial\n");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // printf reuses its format for each remaining argument, so the bars show where one argument ends
  // and the next begins. A shell would have turned the second into x.
  auto r = RunProcess(Ctx::Background(), {"printf", "%s|", "a b", "$(echo x)", ";rm -rf /"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output.out, "a b|$(echo x)|;rm -rf /|");
}

TEST(Process, StandardInputIsFed) {
  ProcessOptions o;
  // The write cannot finish until wc starts reading, so feeding must overlap with the run.
  o.stdinText = std::string(200000, 'x');  // larger than a pipe buffer
  auto r = RunProcess(Ctx::Background(), {"wc", "-c"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::stoi(r.output.out), 200000);
}

// A feeder reaches the program through either channel, whole, and learns
// when the program stops reading instead of waiting for it.
TEST(Process, AFeederWritesThroughAPipeOrASocket) {
  const std::string data(3 << 20, 'f');
  auto feedAll = [&](int fd) { return WriteAll(fd, data, "stdin"); };
  for (auto channel : {StdinChannel::Pipe, StdinChannel::Socket}) {
    SCOPED_TRACE(channel == StdinChannel::Pipe ? "pipe" : "socket");
    ProcessOptions o;
    o.stdinFeeder = feedAll;
    o.stdinChannel = channel;
    auto whole = RunProcess(Ctx::Background(), {"wc", "-c"}, o);
    ASSERT_TRUE(whole.ok()) << whole.error.message();
    EXPECT_EQ(std::stoi(whole.output.out), 3 << 20);

    auto early = RunProcess(Ctx::Background(), {"head", "-c", "10"}, o);
    EXPECT_EQ(early.output.out, "ffffffffff");
    // head exits normally after its 10 bytes, so this error comes from the feeder's write and not
    // from an exit status. Both channels must give the same wording, and the output is kept.
    EXPECT_EQ(early.error.message(), "write stdin: broken pipe");
  }
}

TEST(Process, MissingProgram) {
  auto r = RunProcess(Ctx::Background(), {"no-such-program-xyz"});
  EXPECT_EQ(r.error.message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_TRUE(LookPath("no-such-program-xyz").empty());
  EXPECT_FALSE(LookPath("sh").empty());
}

TEST(Process, KilledWhenContextEnds) {
  Ctx ctx = Ctx::Background().withTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  // Both sleeps inherit the shell's output. If only the shell were killed, they would hold it open
  // for 30 seconds, well past the 10 second bound below.
  auto r = RunProcess(ctx, {"sh", "-c", "sleep 30 & sleep 30; wait"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.error.message(), "context deadline exceeded");
}

TEST(Process, AFailedStartIsReportedAndLeavesNoDescriptorOpen) {
  // The directory iterator holds a descriptor of its own, which is counted in every call, so the
  // totals stay comparable.
  auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const size_t before = openDescriptors();
  ProcessOptions o;
  o.workingDir = "/nonexistent-dir-for-tessary-test";
  o.stdinText = "input";
  auto r = RunProcess(Ctx::Background(), {"sh", "-c", "true"}, o);
  // The missing path is the working directory, yet the message names the resolved program.
  EXPECT_EQ(r.error.message(), "fork/exec " + LookPath("sh") + ": no such file or directory");
  EXPECT_EQ(openDescriptors(), before);

  // The same options now get a valid directory: pwd prints the slash and cat copies the input
  // still set above.
  o.workingDir = "/";
  auto ran = RunProcess(Ctx::Background(), {"sh", "-c", "pwd; cat"}, o);
  ASSERT_TRUE(ran.ok()) << ran.error.message();
  EXPECT_EQ(ran.output.out, "/\ninput");
  EXPECT_EQ(openDescriptors(), before);
}
