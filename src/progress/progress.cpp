#include "progress/progress.h"

#include <sys/ioctl.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "platform/duration.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::progress {

namespace {

constexpr std::array<std::string_view, 10> kFrames = {
    "\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
    "\u2834", "\u2826", "\u2827", "\u2807", "\u280F",
};

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr size_t kMaxLineBytes = 78;   // carriage return included
constexpr size_t kKeptLineBytes = 75;  // before the "..."

// The terminal's width in columns, or 0 when `fd` reports none. Asked at
// every draw, so a resized window is followed at the next tick.
int terminalColumns(int fd) {
  if (fd < 0) return 0;
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// Byte offset after the first `n` characters of `text` (each counted as one column).
size_t prefixOfCharacters(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return i;
}

size_t characterCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Keeps `line` (a carriage return, then the visible text) off the terminal's
// last column: a line that wraps leaves a stray line behind at every clear.
std::string fitToColumns(std::string line, int columns) {
  if (columns <= 0) return line;
  const size_t room = static_cast<size_t>(columns - 1);
  std::string_view visible = std::string_view(line).substr(1);
  if (characterCount(visible) <= room) return line;
  if (room < 4) return line.substr(0, 1 + prefixOfCharacters(visible, room));
  std::string cut = line.substr(0, 1 + prefixOfCharacters(visible, room - 3));
  cut += "...";
  return cut;
}

}  // namespace

Progress::Progress(Writer& w)
    : Progress(w, terminal::IsTerminal(w.fd()), std::chrono::steady_clock::now()) {}

Progress::Progress(Writer& w, bool isTerminal, std::chrono::steady_clock::time_point started)
    : writer_(w), isTerminal_(isTerminal), started_(started) {}

Progress::~Progress() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = false;
    closing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string Progress::CountText(size_t done, size_t total, std::chrono::nanoseconds sinceFirst) {
  std::string text = std::to_string(done) + "/" + std::to_string(total);
  const double seconds = std::chrono::duration<double>(sinceFirst).count();
  if (done == 0 || seconds <= 0) return text;
  const double rate = static_cast<double>(done) / seconds;
  char buf[32];
  std::snprintf(buf, sizeof buf, rate >= 10 ? " %.0f/s" : " %.1f/s", rate);
  text += buf;
  if (done < total) {
    auto left = std::chrono::duration<double>(static_cast<double>(total - done) / rate);
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    text += " " + FormatDuration(RoundToSeconds(std::chrono::duration_cast<std::chrono::nanoseconds>(left))) + " left";
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  }
  return text;
}

void Progress::SetCount(size_t done, size_t total) {
  if (!isTerminal_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (total_ == 0) firstCount_ = std::chrono::steady_clock::now();
  done_ = done;
  total_ = total;
}

std::string Progress::SpinnerLine(int frame, std::string_view task, std::chrono::nanoseconds elapsed, int columns,
                                  std::string_view count) {
  std::string line = "\r";
  line += kFrames[static_cast<size_t>(frame) % kFrames.size()];
  line += ' ';
  // First, so that a long task name is what gets cut.
  if (!count.empty()) {
    line += count;
    line += " \u00B7 ";
  }
  // Task texts carry names from archives; no escape sequence may reach the terminal.
  line += terminal::Sanitize(task);
  line += " [";
  line += FormatDuration(RoundToSeconds(elapsed));
  line += ']';
  if (line.size() > kMaxLineBytes) {
    // Cutting inside a multi-byte character would leave a broken glyph behind.
    std::string cut(utf8::TruncateAtBoundary(line, kKeptLineBytes));
    cut += "...";
    line = std::move(cut);
  }
  return fitToColumns(std::move(line), columns);
}

void Progress::Start(std::string_view task) {
  if (!isTerminal_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    currentTask_ = std::string(task);
    active_ = true;
    lastUpdate_ = std::chrono::steady_clock::now();
    if (!thread_.joinable() && !closing_) {
      try {
        thread_ = std::thread([this] { spin(); });
      } catch (const std::system_error&) {
        // Out of threads: the analysis goes on without an animated spinner.
      }
    }
  }
  wake_.notify_all();
}

void Progress::Update(std::string_view task) {
  if (!isTerminal_) return;
  std::lock_guard<std::mutex> lock(mu_);
  currentTask_ = std::string(task);
  lastUpdate_ = std::chrono::steady_clock::now();
}

void Progress::Stop() {
  if (!isTerminal_) return;
  std::lock_guard<std::mutex> lock(mu_);
  active_ = false;
  clearLocked();
}

void Progress::Printf(std::string_view text) {
  if (!isTerminal_) {
    // No spinner line to protect: one plain write, and no lock to wait for.
    (void)writer_.write(text);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  clearLocked();
  (void)writer_.write(text);
  if (active_) drawLocked();
}

void Progress::spin() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closing_) {
    // Parked while inactive; the first tick comes a full period after Start,
    // as a fresh ticker's would.
    wake_.wait(lock, [this] { return active_ || closing_; });
    auto next = std::chrono::steady_clock::now() + kTick;
    while (!closing_) {
      if (wake_.wait_until(lock, next, [this] { return closing_; })) break;
      if (!active_) break;
      spinner_ = (spinner_ + 1) % static_cast<int>(kFrames.size());
      drawLocked();
      // Like a ticker: keep the 100 ms rhythm, but drop ticks missed while slow.
      next += kTick;
      auto now = std::chrono::steady_clock::now();
      if (next <= now) next = now + kTick;
    }
  }
}

void Progress::drawLocked() {
  // A failed terminal write cannot be reported anywhere better; the analysis goes on.
  auto now = std::chrono::steady_clock::now();
  std::string count = total_ == 0 ? std::string() : CountText(done_, total_, now - firstCount_);
  (void)writer_.write(SpinnerLine(spinner_, currentTask_, now - started_, terminalColumns(writer_.fd()), count));
}

void Progress::clearLocked() {
  // Erasing to the end of the line never wraps, whatever the terminal's width.
  (void)writer_.write(kClearLine);
}

std::unique_ptr<Progress> New(Writer& w) { return std::make_unique<Progress>(w); }

void InstallLineWriter(Diagnostics& sink, std::shared_ptr<Progress> spinner) {
  sink.setLineWriter([spinner = std::move(spinner)](std::string_view text) { spinner->Printf(text); });
}

}  // namespace tessary::progress
