#pragma once
// Real HTTP(S) servers on 127.0.0.1 for tests, started in-process. Each server
// hands every request to one handler and records what it received, so tests
// can check exact request paths, headers and credentials. Slow answers wait
// in short steps and end early when the server stops.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The tests of servers reach them, or fail to, on these ports (RefusingPort).
#include "support/ports.h"

namespace tessary::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent ("/a%2Fb?x=1")
  std::string path;    // decoded, without the query
  std::string host;    // the Host header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remotePort = 0;  // the client's end of the connection it came on

  // First value of a header (case-insensitive), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  // The user and password of a "Basic" Authorization header, if any.
  std::optional<std::pair<std::string, std::string>> basicAuth() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double delaySeconds = 0;  // before the status line
  double stallSeconds = 0;  // after the first half of the body

  static Reply Ok(std::string body) { return Reply{200, std::move(body), {}, 0, 0}; }
  static Reply Status(int status, std::string body = "") { return Reply{status, std::move(body), {}, 0, 0}; }
  static Reply Redirect(int status, const std::string& location) { return Reply{status, "", {{"Location", location}}, 0, 0}; }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A self-signed certificate for 127.0.0.1, localhost and `names`, made with
// the openssl command into `dir`.
struct TestCertificate {
  std::string certPath;
  std::string keyPath;
};
TestCertificate MakeSelfSignedCertificate(const std::string& dir, const std::vector<std::string>& names = {});

class LoopbackServer {
public:
  // Plain HTTP, or HTTPS with `tls`.
  explicit LoopbackServer(Handler handler, const TestCertificate* tls = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  // "http://<host>:<port>" (or https); `host` may be "localhost" to reach the
  // same server under another origin.
  std::string url(const std::string& host = "127.0.0.1") const;
  std::vector<RecordedRequest> requests() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Counts the handlers running at once and the most seen, for tests of how
// many requests a client has in flight.
class InFlightGauge {
public:
  // Holds the request for `seconds` while counted.
  void hold(double seconds);
  int most() const { return most_; }

private:
  std::atomic<int> now_{0}, most_{0};
};

// Sets and unsets environment variables for one scope and restores them after;
// each change also renews the environment snapshot the code under test reads.
class ScopedEnv {
public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tessary::testing
