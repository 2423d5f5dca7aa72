#pragma once
// Owning file descriptors and the loops every descriptor user needs. A
// function that takes a UniqueFd by value takes the descriptor over; one
// that takes a plain int only borrows it and never closes it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace tessary {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (a failure is ignored) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now, for callers that report a failed close: "close <name>:
  // <reason>". Holding nothing, it does nothing. Never retried: on Linux the
  // descriptor is gone even when close fails.
  Status close(const std::string& name);

private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; fails with "open <path>: <reason>".
Expected<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Opens `path` read-only when it is a regular file. Anything else (a named
// pipe, a device, a directory) is refused without waiting on it: "open
// <path>: not a regular file". The descriptor returned blocks as usual.
Expected<UniqueFd> OpenRegularFile(const std::string& path);

// Writes all of `data` to `fd`, continuing after short writes and signals;
// fails with "write <name>: <reason>".
Status WriteAll(int fd, std::string_view data, const std::string& name);

}  // namespace tessary
