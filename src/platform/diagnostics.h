#pragma once
// The one sink for diagnostic lines: verbose lines, verbose-only warnings and
// the lines printed whatever the verbose flag. It knows the verbose flag, the
// line writer a spinner installs so lines never mix into its line, and which
// stream the report owns, so no caller decides any of that for itself.
// Every line passes the terminal sanitizer (line feeds and tabs kept).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/writer.h"

namespace tessary {

class Diagnostics {
public:
  // Receives each line (already formatted, line feed included).
  using LineWriter = std::function<void(std::string_view text)>;

  // Lines go to `out` (standard output), or to `err` once
  // setReportIsMachineReadable(true) was called. Both must outlive the sink.
  explicit Diagnostics(bool verbose = false, Writer& out = Stdout(), Writer& err = Stderr());
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  bool isVerbose() const { return verbose_; }

  // Prints `text` as it is when verbose is on; nothing otherwise.
  void verbose(std::string_view text) const;
  template <class... Args>
  void verbosef(fmt::format_string<Args...> format, Args&&... args) const {
    if (verbose_) emit(fmt::format(format, std::forward<Args>(args)...));
  }
  // "Warning: " and `text`, when verbose is on.
  void warn(std::string_view text) const;
  // Prints `text` whatever the verbose flag: errors and warnings the user
  // must see even in quiet mode.
  void always(std::string_view text) const;
  // Prints `text` whatever the verbose flag, unless quiet: notes and
  // summaries that are not the report and not an error.
  void info(std::string_view text) const;

  // Routes every line through `writer` (a spinner's print) instead of the
  // stream; an empty writer routes them to the stream again. Safe while
  // other threads print.
  void setLineWriter(LineWriter writer);
  // A machine-readable report keeps standard output to itself: diagnostics
  // then go to standard error.
  void setReportIsMachineReadable(bool machineReadable) { machineReadable_ = machineReadable; }
  // Quiet mode: info lines are dropped (verbose is the caller's to turn off).
  void setQuiet(bool quiet) { quiet_ = quiet; }

  // How many warnings and always-printed lines were given so far, printed
  // or not: a step that met none can be trusted to say the same again.
  uint64_t warnings() const { return warnings_.load(std::memory_order_relaxed); }

private:
  void emit(std::string_view text) const;

  const bool verbose_;
  Writer& out_;
  Writer& err_;
  std::atomic<bool> machineReadable_{false};
  std::atomic<bool> quiet_{false};
  mutable std::atomic<uint64_t> warnings_{0};
  mutable std::mutex mu_;  // guards lineWriter_ (the pointer, not the call)
  std::shared_ptr<const LineWriter> lineWriter_;
};

// A sink with verbose off on the standard streams, shared by callers that
// were handed none (read-only, so nobody can install a writer into it).
std::shared_ptr<const Diagnostics> QuietDiagnostics();

}  // namespace tessary
