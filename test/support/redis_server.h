#pragma once
// Debian's redis-server for the tests of the shared verdict cache: on a free
// port of 127.0.0.1, with its files in a directory of the test's, nothing
// saved to disk, stopped with the object.

#include <memory>
#include <string>

#include "support/background_process.h"
#include "support/http_server.h"

namespace tessary::testing {

class RedisServer {
public:
  // With `password`, clients must give it; with `tls`, it speaks only TLS
  // with that certificate. Waits until it accepts connections, and fails the
  // test when it does not: when the program is missing too, since the
  // suite's dependencies include it (scripts/install-deps --tests), so a
  // test of the shared cache never passes by skipping.
  explicit RedisServer(const std::string& dir, const std::string& password = "", const TestCertificate* tls = nullptr);

  // Whether it accepts connections.
  bool ready() const;
  int port() const { return port_; }
  // "redis://[userInfo@]127.0.0.1:<port>/0".
  std::string url(const std::string& userInfo = "") const;
  // The output of redis-cli running `command` against this server.
  std::string cli(const std::string& command) const;

private:
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace tessary::testing
