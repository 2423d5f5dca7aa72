#pragma once
// Loopback TCP ports for tests: sockets bound to a port the kernel chose (a
// server's, a silent one's, a refusing one's), a port number for programs
// that take theirs as a flag, and a client's connection to one.

#include "platform/fd.h"

namespace tessary::testing {

struct LoopbackSocket {
  UniqueFd fd;
  int port = 0;
};

// A TCP socket on 127.0.0.1 bound to a port the kernel chose and listening
// with `backlog`. Connections wait in the backlog until accepted: never
// accepting them makes a server that takes a connection and never answers.
// Throws std::runtime_error when the system refuses.
LoopbackSocket ListenOnLoopback(int backlog);

// A port on 127.0.0.1 that was free a moment ago, for a program started
// with its port as a flag.
int FreePort();

// A port on 127.0.0.1 that refuses connections (bound, nothing listens on it).
int RefusingPort();

// A connection to 127.0.0.1:`port`; empty when nothing accepts there.
UniqueFd ConnectLoopback(int port);

}  // namespace tessary::testing
