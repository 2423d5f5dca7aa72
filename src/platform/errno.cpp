/*
 * Turns errno values into error texts and, as a side effect, keeps a process-wide tally of
 * descriptor shortages. An EMFILE or ENFILE put into words, directly or through SystemError,
 * raises the count that a caller compares with an earlier mark. The last code and the count are
 * separate atomics, so the order of their updates matters.
 */
#include "platform/errno.h"

#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace tessary {
namespace {

// strerror shares one buffer between threads; strerror_r does not. The GNU
// form returns the text (possibly a constant, not the buffer), the XSI form
// fills the buffer and returns 0: the overloads accept either.
[[maybe_unused]] const char* chosenText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* chosenText(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }

std::atomic<uint64_t> descriptorShortages{0};
std::atomic<int> lastDescriptorShortage{0};

}  // namespace

std::string ErrnoText(int err) {
  if (err == EMFILE || err == ENFILE) {
    // The code is stored before the count's release increment, so a reader whose acquire load sees
    // the new count also sees this code or a later one.
    lastDescriptorShortage.store(err, std::memory_order_relaxed);
    descriptorShortages.fetch_add(1, std::memory_order_release);
  }
  char buf[256];
  const char* raw = chosenText(::strerror_r(err, buf, sizeof buf), buf);
  std::string text = raw ? raw : "unknown error " + std::to_string(err);
  // tolower takes an unsigned char value; passing a negative char is undefined.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error::Typed(SystemErrorInfo{std::string(op), path, err}, std::move(text));
}

uint64_t DescriptorShortageMark() { return descriptorShortages.load(std::memory_order_acquire); }

int DescriptorShortageSince(uint64_t mark) {
  if (descriptorShortages.load(std::memory_order_acquire) == mark) return 0;
  return lastDescriptorShortage.load(std::memory_order_relaxed);
}

Error DescriptorShortageError(int code) {
  if (code == ENFILE)
    return Error::Typed(DescriptorShortage{code},
                        "too many open files in the system (its table of open files is full: close programs or "
                        "raise fs.file-max)");
  std::string limit = "the limit";
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    limit += " is " + std::to_string(lim.rlim_cur);
  return Error::Typed(DescriptorShortage{EMFILE},
                      "too many open files (" + limit + ": raise it with ulimit -n)");
}

int DescriptorShortageIn(const Error& err) {
  // find yields only the first SystemErrorInfo in the chain, so an ENOENT wrapped around an EMFILE
  // would hide it; stepping to the cause reaches the EMFILE on a later pass.
  for (Error e = err; e; e = e.cause()) {
    if (const auto* shortage = e.find<DescriptorShortage>()) return shortage->code;
    if (const auto* sys = e.find<SystemErrorInfo>(); sys && (sys->code == EMFILE || sys->code == ENFILE))
      return sys->code;
  }
  return 0;
}

}  // namespace tessary
