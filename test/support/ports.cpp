#include "support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessary::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Bound to a port the kernel picks; listening when `backlog` is above 0.
LoopbackSocket bindLoopback(int backlog) {
  LoopbackSocket s;
  s.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (!s.fd || ::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (backlog > 0 && ::listen(s.fd.get(), backlog) != 0) ||
      ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("cannot bind a port of 127.0.0.1: ") + std::strerror(errno));
  s.port = ntohs(addr.sin_port);
  return s;
}

}  // namespace

LoopbackSocket ListenOnLoopback(int backlog) { return bindLoopback(backlog > 0 ? backlog : 1); }

int FreePort() { return bindLoopback(0).port; }

int RefusingPort() {
  // Bound without listening for the whole test program: the port stays ours,
  // and connections to it are refused.
  static const LoopbackSocket held = bindLoopback(0);
  return held.port;
}

UniqueFd ConnectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

}  // namespace tessary::testing
