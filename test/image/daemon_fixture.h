#pragma once
// The Docker daemon for the tests: Debian's dockerd started as root with
// everything under the test's directory (vfs storage, no bridge, no
// iptables), where it can start; and a small Engine API stand-in on a unix
// socket for the failures a real daemon cannot be made to show.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "registry_fixture.h"

namespace tessary::image::testing {

class Dockerd {
public:
  // Starts dockerd with its files below `dir` (a short path: the socket's
  // name is limited to 107 bytes).
  explicit Dockerd(const std::string& dir);
  ~Dockerd();
  // Empty when it started; otherwise why not (the test then skips).
  const std::string& unavailable() const { return why_; }
  std::string host() const { return "unix://" + socket_; }
  // POST /images/load of the tarball at `path`.
  void load(const std::string& path) const;

private:
  std::string dir_, socket_, why_;
  std::unique_ptr<BackgroundProcess> process_;
};

struct EngineReply {
  int status = 200;
  std::string body;
  size_t cutAfter = std::string::npos;  // close the connection after this many body bytes
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Answers every request on a unix socket (or, with an empty path, on a TCP
// port of 127.0.0.1) with handler(method, path); `lastRequest()` holds the
// raw head of the request being answered.
class FakeEngine {
public:
  FakeEngine(const std::string& socketPath, std::function<EngineReply(const std::string&, const std::string&)> handler);
  ~FakeEngine();
  std::string host() const { return "unix://" + path_; }
  int port() const { return port_; }
  std::string lastRequest() const;

private:
  void serve();
  std::string path_;
  int port_ = 0;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::string last_;
  std::atomic<bool> stop_{false};
  std::function<EngineReply(const std::string&, const std::string&)> handler_;
  std::thread thread_;
};

}  // namespace tessary::image::testing
