/*
 * Runs an httplib server on a thread of its own, records the requests it routes and turns the
 * handler's replies into responses; it also changes environment variables for a scope. A request
 * goes from a library worker thread into serve, which stores a copy under `mu` and then calls the
 * handler without the lock, so handlers can run at the same time. Delays and stalls watch
 * `stopping`, which the destructor sets before it stops the server and joins the thread.
 */
#include "support/http_server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "platform/context.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace tessary::testing {
namespace {

bool equalFold(const std::string& a, const std::string& b) {
  // Equal sizes are what make indexing b with a's positions valid below. The casts there matter
  // because tolower is undefined for negative char values.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Each character adds six bits to val, and a byte comes out whenever bits reaches zero or more.
// For "YTpi", Y (24) and T (19) make 1555 with bits at 4, and 1555 >> 4 is 97, the "a" of "a:b".
// Decoding ends at the first character outside the alphabet, which includes the "=" padding.
std::string base64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = chars.find(c);
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> RecordedRequest::basicAuth() const {
  auto auth = header("Authorization");
  if (!auth || auth->rfind("Basic ", 0) != 0) return std::nullopt;
  std::string decoded = base64Decode(auth->substr(6));
  // Only the first colon separates, so a password may hold colons: "a:b:c" gives "a" and "b:c".
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

TestCertificate MakeSelfSignedCertificate(const std::string& dir, const std::vector<std::string>& names) {
  TestCertificate c{dir + "/server.crt", dir + "/server.key"};
  std::string altNames = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const auto& n : names) altNames += ",DNS:" + n;
  // The -nodes flag leaves the key unencrypted, so the server can load it from its path without a
  // passphrase. The time limit keeps a hung openssl from blocking the test for more than a minute.
  auto run = RunProcess(Ctx::Background().withTimeout(std::chrono::seconds(60)),
                        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=localhost", "-addext", altNames, "-keyout", c.keyPath,
                         "-out", c.certPath});
  if (!run.ok()) throw std::runtime_error("openssl failed: " + run.error.message() + "\n" + run.output.err);
  return c;
}

struct LoopbackServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string scheme;
  Handler handler;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<RecordedRequest> recorded;

  // Sleeps up to `seconds`; false when the server stops first.
  bool wait(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (stopping) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checked again because the server may have begun stopping during the last sleep.
    return !stopping;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.body = req.body;
    r.remotePort = req.remote_port;
    for (const auto& [k, v] : req.headers) {
      // The library adds the connection's addresses as pseudo headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    // Looks in r.headers, so it has to come after the loop that fills them.
    r.host = r.header("Host").value_or("");
    {
      // Recording comes before the handler, so a request shows up even while its answer is still
      // delayed. The lock ends with this block, which lets a handler call requests() without
      // deadlock.
      std::lock_guard lock(mu);
      recorded.push_back(r);
    }
    Reply reply = handler(r);
    if (reply.delaySeconds > 0 && !wait(reply.delaySeconds)) return;
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stallSeconds <= 0) {
      res.set_content(reply.body, "application/octet-stream");
      return;
    }
    // The provider runs after serve has returned and `reply` is gone, so the body is kept alive by
    // shared ownership.
    auto body = std::make_shared<std::string>(reply.body);
    double stall = reply.stallSeconds;
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body, stall](size_t offset, size_t, httplib::DataSink& sink) {
                               // A 10-byte body goes out as bytes 0 to 4 at offset 0, then, after
                               // the stall, as bytes 5 to 9 at offset 5. With a single byte, half
                               // is 0 and the stall comes before any of the body. Returning false
                               // gives up the response.
                               size_t half = body->size() / 2;
                               if (offset < half) return sink.write(body->data(), half);
                               if (!wait(stall)) return false;
                               return sink.write(body->data() + offset, body->size() - offset);
                             });
  }
};

void InFlightGauge::hold(double seconds) {
  int now = ++now_;
  // A failed exchange loads the current maximum into seen. If now is 3 and another thread has just
  // stored 4, the loop ends and leaves the 4 in place.
  for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  --now_;
}

LoopbackServer::LoopbackServer(Handler handler, const TestCertificate* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->scheme = tls ? "https" : "http";
  if (tls) impl_->server = std::make_unique<httplib::SSLServer>(tls->certPath.c_str(), tls->keyPath.c_str());
  else impl_->server = std::make_unique<httplib::Server>();
  auto& s = *impl_->server;
  // An idle kept-alive connection occupies a pool thread, so a short timeout gives the thread back
  // soon.
  s.set_keep_alive_timeout(1);
  s.set_tcp_nodelay(true);
  // Enough threads to hold every request a client may have in flight at once.
  s.new_task_queue = [] { return new httplib::ThreadPool(48); };
  auto route = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  s.Get(".*", route);
  s.Post(".*", route);
  s.Put(".*", route);
  s.Delete(".*", route);
  s.Options(".*", route);
  s.Patch(".*", route);
  // Binding happens here rather than on the thread, so the port is known, and a failure can be
  // thrown, before any thread exists.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("cannot bind a loopback port");
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  // stop() only reaches a server whose accept loop runs; wait for it.
  for (int i = 0; i < 5000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  // Must come before stop(): handlers waiting in a delay or stall then return early, and the join
  // need not sit out their full time.
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::url(const std::string& host) const {
  return impl_->scheme + "://" + host + ":" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    // A variable that did not exist before is removed, not left behind as an empty string.
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  environment::TakeSnapshot();
}

void ScopedEnv::remember(const std::string& name) {
  // Only the value from before the first change counts. After set("A", "1") and set("A", "2"), the
  // destructor must not bring back "1".
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  // Copied into a string, because a later setenv may invalidate the pointer from getenv.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  environment::TakeSnapshot();
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  environment::TakeSnapshot();
  return *this;
}

}  // namespace tessary::testing
