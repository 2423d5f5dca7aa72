/*
 * Listens on a loopback port, reads one CONNECT request per client and then copies bytes both ways
 * between that client and a loopback server. One thread accepts, and each client gets a thread of
 * its own. They all poll for at most 50 ms at a time, so that they soon see `stopping`. `mu`
 * guards the thread list and the recorded authorities, which the test's thread reads as well.
 */
#include "support/connect_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/ports.h"

namespace tessary::testing {
namespace {

// A send may take only part of the buffer, so this repeats until n is zero. MSG_NOSIGNAL turns a
// write to a closed peer into an error return instead of SIGPIPE.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct ConnectProxy::Impl {
  LoopbackSocket listener;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::thread> tunnels;
  std::vector<std::string> asked;

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listener.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu);
      tunnels.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      pollfd p{client, POLLIN, 0};
      if (stopping) break;
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    auto end = head.find("\r\n\r\n");
    // With no space at all, sp is npos and sp + 1 wraps to 0, so the second search fails too and
    // the request is refused.
    auto sp = head.find(' '), sp2 = head.find(' ', sp + 1);
    if (end == std::string::npos || head.compare(0, 8, "CONNECT ") != 0 || sp2 == std::string::npos) {
      const char* refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      sendAll(client, refused, std::char_traits<char>::length(refused));
      ::close(client);
      return;
    }
    // For "CONNECT registry.test:45443 HTTP/1.1", sp is 7 and sp2 is 27, which leaves the 19
    // characters between them.
    std::string authority = head.substr(sp + 1, sp2 - sp - 1);
    {
      // Recorded before connecting, so a tunnel answered with 502 is listed too.
      std::lock_guard lock(mu);
      asked.push_back(authority);
    }
    int server = ConnectLoopback(std::atoi(authority.substr(authority.rfind(':') + 1).c_str())).release();
    if (server < 0) {
      const char* refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      sendAll(client, refused, std::char_traits<char>::length(refused));
      ::close(client);
      return;
    }
    const char* established = "HTTP/1.1 200 Connection established\r\nProxy-Agent: tessary-test\r\n\r\n";
    bool ok = sendAll(client, established, std::char_traits<char>::length(established));
    // Bytes the client sent after the request (its TLS hello) go first.
    if (ok && head.size() > end + 4) ok = sendAll(server, head.data() + end + 4, head.size() - end - 4);
    while (ok && !stopping) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && ok; ++i) {
        // POLLHUP and POLLERR must lead to recv as well: it reports the end, whereas skipping them
        // would make poll return at once forever.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        ok = n > 0 && sendAll(p[1 - i].fd, buf, static_cast<size_t>(n));
      }
    }
    ::close(server);
    ::close(client);
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ListenOnLoopback(64);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->stopping = true;
  impl_->acceptor.join();
  // The acceptor has ended, so the list can no longer grow. It is swapped out to join without
  // `mu`, which a tunnel may still need to record its authority.
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(impl_->mu);
    tunnels.swap(impl_->tunnels);
  }
  for (auto& t : tunnels) t.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->listener.port); }

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->asked;
}

}  // namespace tessary::testing
