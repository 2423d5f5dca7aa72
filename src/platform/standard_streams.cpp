#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessary {
namespace {

// One bit per descriptor; written once, before any thread starts.
std::atomic<unsigned> closedAtStart{0};

}  // namespace

void ReserveStandardStreams() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1u << fd;
    // open(2) returns the lowest free number, which is `fd` itself as the
    // lower ones are open by now. Without /dev/null there is nothing better
    // to hold the number with; the writes then fail with EBADF as before.
    int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  closedAtStart.store(closed);
}

bool StandardStreamClosedAtStart(int fd) {
  return fd >= 0 && fd <= 2 && (closedAtStart.load() & (1u << fd)) != 0;
}

}  // namespace tessary
