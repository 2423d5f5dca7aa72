#pragma once
// A forwarding proxy on 127.0.0.1 that speaks only CONNECT, as HTTPS proxies
// do: every tunnel it is asked for ("CONNECT registry.test:45443") goes to
// that port on 127.0.0.1, whatever the name, so tests can reach loopback
// servers under names the proxy rules do not exempt. It counts the tunnels,
// which tells how often a client opened a connection.

#include <memory>
#include <string>
#include <vector>

namespace tessary::testing {

class ConnectProxy {
public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", for HTTPS_PROXY.
  std::string url() const;
  // The authorities of the tunnels asked for so far, in order.
  std::vector<std::string> tunnels() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::testing
