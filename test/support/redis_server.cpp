/*
 * Starts redis-server on a loopback port with persistence turned off and waits until it takes
 * connections. Missing programs or a failed start are reported as test failures rather than
 * exceptions, so the constructor still returns and the test goes on.
 */
#include "support/redis_server.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/ports.h"
#include "support/testenv.h"

namespace tessary::testing {

RedisServer::RedisServer(const std::string& dir, const std::string& password, const TestCertificate* tls) {
  if (LookPath("redis-server").empty() || LookPath("redis-cli").empty()) {
    ADD_FAILURE() << "redis-server and redis-cli are not installed: scripts/install-deps --tests installs them "
                     "(Debian's redis-server)";
    return;
  }
  port_ = FreePort();
  ::mkdir(dir.c_str(), 0700);
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--dir", dir, "--save", "", "--appendonly", "no"};
  if (!password.empty()) args.insert(args.end(), {"--requirepass", password});
  if (tls) {
    // Index 2 is the value after "--port", so the first three arguments must keep their places.
    args[2] = "0";  // no plain port
    args.insert(args.end(), {"--tls-port", std::to_string(port_), "--tls-cert-file", tls->certPath, "--tls-key-file",
                             tls->keyPath, "--tls-ca-cert-file", tls->certPath, "--tls-auth-clients", "no"});
  }
  process_ = std::make_unique<BackgroundProcess>(args, dir + "/redis.log");
  // Waits about five seconds at most, and less if the process exits first.
  for (int i = 0; i < 100 && process_->running(); ++i) {
    if (ready()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "redis-server did not start:\n" << ReadFile(dir + "/redis.log");
}

// A bare TCP connection is enough, so the same check works with a password or TLS.
bool RedisServer::ready() const { return port_ > 0 && static_cast<bool>(ConnectLoopback(port_)); }

std::string RedisServer::url(const std::string& userInfo) const {
  return "redis://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(port_) + "/0";
}

std::string RedisServer::cli(const std::string& command) const {
  // The line goes through a shell, so the caller must quote special characters in `command`. Error
  // text is merged into the result, which is empty if popen fails.
  std::string line = "redis-cli -p " + std::to_string(port_) + " " + command + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace tessary::testing
