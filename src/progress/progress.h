#pragma once
// A one-line terminal spinner with the current task and the elapsed time.
// Draws only when its output is a terminal; otherwise Start/Update/Stop do
// nothing and Printf writes the text plainly. Safe for concurrent use.
// One drawing thread serves the whole reporter, however many analyses start
// and stop it, so frames advance every 100 ms and threads stay bounded.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/diagnostics.h"
#include "platform/writer.h"

namespace tessary::progress {

class Progress {
public:
  // Reporter on `w`; terminal detection uses w.fd().
  explicit Progress(Writer& w);
  // For tests: explicit terminal flag and start time.
  Progress(Writer& w, bool isTerminal, std::chrono::steady_clock::time_point started);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Start(std::string_view task);
  void Update(std::string_view task);
  void Stop();
  // Prints an already formatted text without mixing it into the spinner line.
  void Printf(std::string_view text);

  bool isTerminal() const { return isTerminal_; }

  // A run over a list: `done` of `total` inputs finished, shown at the head
  // of the spinner's line with the rate since the first count and the time
  // left at that rate.
  void SetCount(size_t done, size_t total);
  // That head: "12/200 3.0/s 1m3s left" ("0/200" before a rate can be told).
  static std::string CountText(size_t done, size_t total, std::chrono::nanoseconds sinceFirst);

  // The spinner line for the given frame, task and elapsed time (exposed for
  // tests); `columns` > 0 also cuts it to fit a terminal that wide.
  static std::string SpinnerLine(int frame, std::string_view task, std::chrono::nanoseconds elapsed,
                                 int columns = 0, std::string_view count = {});
  // What clears the spinner line: carriage return and erase-line.
  static constexpr std::string_view kClearLine = "\r\x1b[K";

private:
  void spin();
  void drawLocked();
  void clearLocked();

  std::mutex mu_;
  Writer& writer_;
  bool isTerminal_;
  std::string currentTask_;
  int spinner_ = 0;
  std::chrono::steady_clock::time_point lastUpdate_;
  std::chrono::steady_clock::time_point started_;
  bool active_ = false;
  size_t done_ = 0, total_ = 0;  // SetCount's; total_ 0: no count shown
  std::chrono::steady_clock::time_point firstCount_;
  bool closing_ = false;          // set by the destructor; ends the spinner thread
  std::condition_variable wake_;  // waited on with mu_: between ticks, and while inactive
  std::thread thread_;            // started by the first Start, joined on destruction
};

// The factory the check run uses: a reporter on standard output.
std::unique_ptr<Progress> New(Writer& w);

// Sends every line of `sink` through the spinner's Printf, so diagnostics
// never land inside the spinner line; the sink keeps the spinner alive.
void InstallLineWriter(Diagnostics& sink, std::shared_ptr<Progress> spinner);

}  // namespace tessary::progress
