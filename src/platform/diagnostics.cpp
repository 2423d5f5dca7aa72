#include "platform/diagnostics.h"

#include "platform/terminal.h"

namespace tessary {

Diagnostics::Diagnostics(bool verbose, Writer& out, Writer& err) : verbose_(verbose), out_(out), err_(err) {}

void Diagnostics::verbose(std::string_view text) const {
  if (verbose_) emit(text);
}

void Diagnostics::warn(std::string_view text) const {
  warnings_.fetch_add(1, std::memory_order_relaxed);
  if (!verbose_) return;
  std::string line = "Warning: ";
  line += text;
  emit(line);
}

void Diagnostics::always(std::string_view text) const {
  warnings_.fetch_add(1, std::memory_order_relaxed);
  emit(text);
}

void Diagnostics::info(std::string_view text) const {
  if (!quiet_) emit(text);
}

void Diagnostics::setLineWriter(LineWriter writer) {
  auto shared = writer ? std::make_shared<const LineWriter>(std::move(writer)) : nullptr;
  std::lock_guard lock(mu_);
  lineWriter_ = std::move(shared);
}

void Diagnostics::emit(std::string_view raw) const {
  // Lines quote names from archives, servers and tools: whichever caller
  // forgot to sanitise its name, no escape sequence reaches the terminal.
  const std::string text = terminal::SanitizeLines(raw);
  // The writer is called outside the lock: a spinner takes its own lock to
  // print, and the copy keeps the writer alive even if it is replaced meanwhile.
  std::shared_ptr<const LineWriter> writer;
  {
    std::lock_guard lock(mu_);
    writer = lineWriter_;
  }
  if (writer) {
    (*writer)(text);
    return;
  }
  // A diagnostic that cannot be written has nowhere better to go; the run goes on.
  (void)(machineReadable_ ? err_ : out_).write(text);
}

std::shared_ptr<const Diagnostics> QuietDiagnostics() {
  static const auto quiet = std::make_shared<const Diagnostics>();
  return quiet;
}

}  // namespace tessary
