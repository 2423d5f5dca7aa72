#include "progress/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/writer.h"
#include "support/pty.h"

namespace tessary::progress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kClear(Progress::kClearLine);
const std::vector<std::string> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

TEST(ProgressTest, TerminalDetectionFollowsTheWritersDescriptor) {
  StringWriter noFd;
  EXPECT_FALSE(New(noFd)->isTerminal());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter pipeWriter(fds[1]);
  EXPECT_FALSE(New(pipeWriter)->isTerminal());
  ::close(fds[0]);
  ::close(fds[1]);

  auto pty = testsupport::PtyPair::Open();
  ASSERT_TRUE(pty) << pty.error().message();
  FdWriter ttyWriter(pty->slave());
  EXPECT_TRUE(New(ttyWriter)->isTerminal());
}

TEST(ProgressTest, OffTerminalOnlyPrintfWritesAndExactlyItsText) {
  StringWriter w;
  auto p = New(w);
  p->Start("scanning app.jar");
  p->Update("verifying app.jar");
  p->Printf("Checking signature for app.jar\n");
  p->Stop();
  p->Printf("100%\n");
  EXPECT_EQ(w.str(), "Checking signature for app.jar\n100%\n");
}

struct LineCase {
  const char* name;
  std::string task;
  std::chrono::nanoseconds elapsed;
  std::string want;
};

// Keeps test listings readable (the default prints the raw bytes).
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class SpinnerLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(SpinnerLineTest, Renders) {
  const auto& c = GetParam();
  EXPECT_EQ(Progress::SpinnerLine(1, c.task, c.elapsed), c.want);
}

// "\r⠙ " is 5 bytes and " [0s]" another 5, so a task of n bytes makes a line of n + 10.
INSTANTIATE_TEST_SUITE_P(
    Lines, SpinnerLineTest,
    ::testing::Values(
        LineCase{"Short", "scanning", 0s, "\r⠙ scanning [0s]"},
        LineCase{"ElapsedRoundsHalfUp", "t", 1500ms, "\r⠙ t [2s]"},
        LineCase{"ElapsedRoundsDown", "t", 1499ms, "\r⠙ t [1s]"},
        LineCase{"Minutes", "t", 125s, "\r⠙ t [2m5s]"},
        LineCase{"HoursKeepZeroMinutes", "t", 3603s, "\r⠙ t [1h0m3s]"},
        LineCase{"Exactly78BytesStays", std::string(68, 'a'), 0s, "\r⠙ " + std::string(68, 'a') + " [0s]"},
        LineCase{"79BytesIsCut", std::string(69, 'a'), 0s, "\r⠙ " + std::string(69, 'a') + " ..."},
        LineCase{"100BytesIsCutTo75PlusDots", std::string(90, 'a'), 0s, "\r⠙ " + std::string(70, 'a') + "..."},
        // 'x' then two-byte characters from byte 6 on: byte 75 is the second
        // half of one, so the cut moves back to byte 74.
        LineCase{"CutNeverSplitsACharacter", "x" + [] {
                   std::string s;
                   for (int i = 0; i < 40; ++i) s += "é";
                   return s;
                 }(),
                 0s, "\r⠙ x" + [] {
                   std::string s;
                   for (int i = 0; i < 34; ++i) s += "é";
                   return s;
                 }() + "..."},
        LineCase{"EscapeSequencesAreNeutralised", "evil\x1b[2J.jar", 0s, "\r⠙ evil\uFFFD[2J.jar [0s]"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ProgressTest, FramesCycleThroughTheTenBrailleSpinners) {
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(Progress::SpinnerLine(i, "t", 0s), "\r" + kFrames[i % 10] + " t [0s]") << i;
}

TEST(ProgressTest, StopClearsTheLine) {
  StringWriter w;
  Progress p(w, true, Clock::now());
  p.Stop();
  EXPECT_EQ(w.str(), kClear);
}

// Printf while active clears, prints, then redraws the spinner line with the
// frame it had (ticks may have advanced it before) and the time since the
// reporter was made, not since Start.
TEST(ProgressTest, PrintfWhileActiveClearsPrintsAndRedraws) {
  StringWriter w;
  Progress p(w, true, Clock::now() - 125s);
  p.Start("scanning layer 3");
  p.Printf("Found nested archive lib.jar\n");
  p.Stop();

  const std::string out = w.str();
  const std::string printed = kClear + "Found nested archive lib.jar\n";
  size_t at = out.find(printed);
  ASSERT_NE(at, std::string::npos) << out;
  std::string redraw = out.substr(at + printed.size());
  ASSERT_TRUE(redraw.ends_with(kClear)) << redraw;
  redraw.resize(redraw.size() - kClear.size());
  // Only the redraw lies between the Printf and Stop's clear, unless a tick
  // slipped in too; either way the redraw comes first.
  bool matched = false;
  for (int f = 0; f < 10 && !matched; ++f) {
    const std::string line = Progress::SpinnerLine(f, "scanning layer 3", 125s);
    matched = redraw.starts_with(line);
  }
  EXPECT_TRUE(matched) << redraw;
  EXPECT_TRUE(redraw.starts_with("\r")) << redraw;
  EXPECT_NE(redraw.find(" [2m5s]"), std::string::npos) << redraw;
}

TEST(ProgressTest, PrintfWhileInactiveDoesNotRedraw) {
  StringWriter w;
  Progress p(w, true, Clock::now());
  p.Printf("done\n");
  EXPECT_EQ(w.str(), kClear + "done\n");
}

// On a real terminal the spinner thread draws successive frames with the task
// set by Update, and nothing follows Stop's clear.
TEST(ProgressTest, AnInstalledSinkPrintsThroughTheSpinner) {
  StringWriter w;
  auto p = std::make_shared<Progress>(w, true, Clock::now());
  StringWriter stream;
  Diagnostics sink(true, stream, stream);
  InstallLineWriter(sink, p);
  sink.verbose("Found nested archive: a.jar\n");
  sink.always("Auto-detected organization: acme\n");
  EXPECT_EQ(w.str(), kClear + "Found nested archive: a.jar\n" + kClear + "Auto-detected organization: acme\n");
  EXPECT_EQ(stream.str(), "");
}

TEST(ProgressTest, SpinsOnAPseudoTerminalUntilStopped) {
  auto pty = testsupport::PtyPair::Open();
  ASSERT_TRUE(pty) << pty.error().message();
  FdWriter w(pty->slave());
  auto p = New(w);
  ASSERT_TRUE(p->isTerminal());

  p->Start("analyzing app.jar");
  p->Update("verifying app.jar");
  std::this_thread::sleep_for(250ms);
  // Normally two ticks have drawn by now; on a loaded machine wait for them.
  ASSERT_TRUE(pty->ReadUntil([](std::string_view s) { return s.find("\r" + kFrames[2] + " ") != s.npos; }, 10s))
      << pty->output();
  p->Stop();
  pty->ReadUntilQuiet(300ms);

  std::string out = pty->output();
  ASSERT_TRUE(out.ends_with(kClear)) << out;
  out.resize(out.size() - kClear.size());
  // What came before the clear: "\r<frame> verifying app.jar [Ns]" per tick,
  // frames advancing by one from the second.
  size_t pos = 0;
  int frame = 1;
  while (pos < out.size()) {
    const std::string head = "\r" + kFrames[frame % 10] + " verifying app.jar [";
    ASSERT_EQ(out.compare(pos, head.size(), head), 0) << "at " << pos << ": " << out;
    size_t next = out.find('\r', pos + 1);
    ASSERT_EQ(out[(next == std::string::npos ? out.size() : next) - 1], ']') << out;
    pos = next == std::string::npos ? out.size() : next;
    ++frame;
  }
  EXPECT_GE(frame, 3);
}

// Starting again after a Stop, and destroying the reporter while two spinner
// threads run, must join them all: none may outlive the reporter or its
// writer (sanitizer builds catch a straggler; a missed join aborts).
TEST(ProgressTest, RestartsAndDestructionWhileActive) {
  auto w = std::make_unique<StringWriter>();
  auto p = std::make_unique<Progress>(*w, true, Clock::now());
  for (int i = 0; i < 3; ++i) {
    p->Start("round " + std::to_string(i));
    std::this_thread::sleep_for(120ms);
    p->Stop();
  }
  p->Start("still spinning");
  p->Start("twice");
  p.reset();
  w.reset();
}

// Analysis workers call into the reporter while spinner threads draw: every
// Printf text must come out whole, and the run ends with the clear sequence.
TEST(ProgressTest, ConcurrentUseKeepsOutputWhole) {
  StringWriter w;
  {
    Progress p(w, true, Clock::now());
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&p, t] {
        for (int i = 0; i < 50; ++i) {
          const std::string id = "worker " + std::to_string(t) + " item " + std::to_string(i);
          if (i % 10 == 0) p.Start(id);
          p.Update(id);
          p.Printf("<" + id + ">\n");
          if (i % 10 == 9) p.Stop();
          if (i % 5 == 0) std::this_thread::sleep_for(5ms);
        }
      });
    }
    for (auto& t : workers) t.join();
    p.Stop();
  }
  const std::string& out = w.str();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 50; ++i) {
      const std::string text = kClear + "<worker " + std::to_string(t) + " item " + std::to_string(i) + ">\n";
      EXPECT_NE(out.find(text), std::string::npos) << text;
    }
  EXPECT_TRUE(out.ends_with(kClear));
}

size_t Characters(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// On a narrow terminal the line stays off the last column, after the byte
// rule has cut it; a wide terminal or an unknown width changes nothing.
TEST(ProgressTest, SpinnerLineFitsTheTerminalsWidth) {
  const std::string longTask(90, 'a');
  EXPECT_EQ(Progress::SpinnerLine(1, longTask, 0s, 70), "\r⠙ " + std::string(64, 'a') + "...");
  EXPECT_EQ(Progress::SpinnerLine(1, longTask, 0s, 80), Progress::SpinnerLine(1, longTask, 0s));
  EXPECT_EQ(Progress::SpinnerLine(1, "short", 0s, 70), "\r⠙ short [0s]");
  EXPECT_EQ(Progress::SpinnerLine(1, "short", 0s, 3), "\r⠙ ");

  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "é";
  const std::string cut = Progress::SpinnerLine(1, wide, 0s, 20);
  EXPECT_EQ(Characters(cut), 1u + 19u) << cut;  // the carriage return, then 19 columns
  EXPECT_TRUE(cut.ends_with("é...")) << cut;
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many analyses starting and stopping the reporter, some at once, share one
// drawing thread, and the frames still advance once per 100 ms: a thread per
// Start would multiply both.
TEST(ProgressTest, OneDrawingThreadWhateverTheNumberOfStarts) {
  // A sanitizer runtime starts its own helper thread with the first thread
  // the program makes: let that happen before counting.
  std::thread([] {}).join();
  const size_t before = ThreadsOfThisProcess();
  StringWriter w;
  Progress p(w, true, Clock::now());
  for (int i = 0; i < 50; ++i) {
    p.Start("nested " + std::to_string(i));
    p.Stop();
  }
  const auto began = Clock::now();
  std::atomic<bool> stop{false};
  std::atomic<size_t> most{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      while (!stop) {
        p.Start("worker " + std::to_string(t));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    size_t now = ThreadsOfThisProcess();
    if (now > most) most = now;
  }
  stop = true;
  for (auto& t : workers) t.join();
  p.Stop();
  const auto elapsed = Clock::now() - began;

  EXPECT_EQ(most.load(), before + 4 + 1) << "the four workers and one spinner thread";
  size_t draws = 0;
  for (size_t at = 0; (at = w.str().find(" [", at)) != std::string::npos; ++at) ++draws;
  EXPECT_LE(draws, static_cast<size_t>(elapsed / 100ms) + 2) << w.str();
  EXPECT_GE(draws, 1u);
}

TEST(PtyHelperTest, RunsAProgramWithStdoutOnATerminal) {
  auto run = testsupport::RunInPty(
      {"sh", "-c", "if [ -t 1 ]; then printf 'tty\\n'; fi; [ -t 2 ] || printf \"$GREETING\" >&2; exit 3"},
      {"GREETING=hello"}, 10s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->output, "tty\n");  // raw mode: no "\r\n"
  EXPECT_EQ(run->errors, "hello");
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_FALSE(run->timedOut);
}

}  // namespace
}  // namespace tessary::progress

namespace tessary::progress {
namespace {

using namespace std::chrono_literals;

// A run over a list shows how far it is, how fast it goes and what is left,
// ahead of the task, so that a long task name is what a narrow line cuts.
TEST(ProgressCount, DoneRateAndTimeLeftLeadTheLine) {
  EXPECT_EQ(Progress::CountText(0, 200, 0s), "0/200");
  EXPECT_EQ(Progress::CountText(0, 200, 5s), "0/200");
  EXPECT_EQ(Progress::CountText(10, 200, 4s), "10/200 2.5/s 1m16s left");
  EXPECT_EQ(Progress::CountText(150, 200, 10s), "150/200 15/s 3s left");
  EXPECT_EQ(Progress::CountText(200, 200, 10s), "200/200 20/s");
  std::string line = Progress::SpinnerLine(0, std::string(100, 'x'), 3s, 0, "10/200 2.5/s 1m16s left");
  EXPECT_EQ(line.rfind("\r\u280B 10/200 2.5/s 1m16s left \u00B7 xxx", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 3), "...");
}

}  // namespace
}  // namespace tessary::progress
