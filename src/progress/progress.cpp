#include "progress/progress.h"

#include <array>
#include <system_error>

#include "platform/duration.h"
#include "platform/terminal.h"
#include "platform/utf8.h"

namespace tessary::progress {

namespace {

constexpr std::array<std::string_view, 10> kFrames = {
    "\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
    "\u2834", "\u2826", "\u2827", "\u2807", "\u280F",
};

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr size_t kMaxLineBytes = 78;   // carriage return included
constexpr size_t kKeptLineBytes = 75;  // before the "..."
constexpr size_t kClearWidth = 80;

}  // namespace

Progress::Progress(Writer& w)
    : Progress(w, terminal::IsTerminal(w.fd()), std::chrono::steady_clock::now()) {}

Progress::Progress(Writer& w, bool isTerminal, std::chrono::steady_clock::time_point started)
    : writer_(w), isTerminal_(isTerminal), started_(started) {}

Progress::~Progress() {
  std::list<SpinThread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = false;
    closing_ = true;
    threads.splice(threads.end(), threads_);
  }
  // Wake the spinners now rather than at their next tick; each one sees the
  // reporter inactive and ends before this object goes away.
  tick_.notify_all();
  for (auto& t : threads) t.thread.join();
}

std::string Progress::SpinnerLine(int frame, std::string_view task, std::chrono::nanoseconds elapsed) {
  std::string line = "\r";
  line += kFrames[static_cast<size_t>(frame) % kFrames.size()];
  line += ' ';
  // Task texts carry names from archives; no escape sequence may reach the terminal.
  line += terminal::Sanitize(task);
  line += " [";
  line += FormatDuration(RoundToSeconds(elapsed));
  line += ']';
  if (line.size() > kMaxLineBytes) {
    // Cutting inside a multi-byte character would leave a broken glyph behind.
    std::string cut(utf8::TruncateAtBoundary(line, kKeptLineBytes));
    cut += "...";
    return cut;
  }
  return line;
}

void Progress::Start(std::string_view task) {
  if (!isTerminal_) return;
  std::lock_guard<std::mutex> lock(mu_);
  currentTask_ = std::string(task);
  active_ = true;
  lastUpdate_ = std::chrono::steady_clock::now();
  reapFinishedLocked();
  // A thread still running from an earlier Start keeps going as well; both
  // end at their first tick after the next Stop.
  SpinThread& t = threads_.emplace_back();
  try {
    t.thread = std::thread([this, &t] { spin(t); });
  } catch (const std::system_error&) {
    // Out of threads: the analysis goes on without an animated spinner.
    threads_.pop_back();
  }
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

void Progress::spin(SpinThread& self) {
  std::unique_lock<std::mutex> lock(mu_);
  auto next = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    if (tick_.wait_until(lock, next, [this] { return closing_; })) break;
    if (!active_) break;
    spinner_ = (spinner_ + 1) % static_cast<int>(kFrames.size());
    drawLocked();
    // Like a ticker: keep the 100 ms rhythm, but drop ticks missed while slow.
    next += kTick;
    auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + kTick;
  }
  self.done = true;
}

void Progress::drawLocked() {
  // A failed terminal write cannot be reported anywhere better; the analysis goes on.
  (void)writer_.write(SpinnerLine(spinner_, currentTask_, std::chrono::steady_clock::now() - started_));
}

void Progress::clearLocked() {
  std::string clear = "\r";
  clear.append(kClearWidth, ' ');
  clear += '\r';
  (void)writer_.write(clear);
}

void Progress::reapFinishedLocked() {
  // Finished threads have left their last locked step, so joining them here
  // cannot wait on this lock.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

std::unique_ptr<Progress> New(Writer& w) { return std::make_unique<Progress>(w); }

void InstallLineWriter(Diagnostics& sink, std::shared_ptr<Progress> spinner) {
  sink.setLineWriter([spinner = std::move(spinner)](std::string_view text) { spinner->Printf(text); });
}

}  // namespace tessary::progress
