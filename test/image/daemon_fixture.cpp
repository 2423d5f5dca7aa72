/*
 * Runs a real dockerd under a test's directory, and a scripted HTTP/1.1 server that can stand in
 * for it. Dockerd's constructor either returns with the daemon answering pings or records in why_
 * the reason it cannot be used, so a test checks that before loading an image. FakeEngine listens
 * in its constructor and answers connections one after another on its own thread. That thread
 * shares the last request with the test under a mutex and ends through an atomic flag.
 */
#include "daemon_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "fixtures.h"
#include "image/transfer.h"
#include "platform/process.h"
#include "support/ports.h"

namespace fs = std::filesystem;

namespace tessary::image::testing {

Dockerd::Dockerd(const std::string& dir) : dir_(dir), socket_(dir + "/d.sock") {
  std::string dockerd = LookPath("dockerd");
  if (dockerd.empty()) dockerd = fs::exists("/usr/sbin/dockerd") ? "/usr/sbin/dockerd" : "";
  if (dockerd.empty()) {
    why_ = "dockerd is not installed (scripts/install-deps --tests installs docker.io)";
    return;
  }
  if (::geteuid() != 0) {
    why_ = "dockerd needs root";
    return;
  }
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{dockerd, "--data-root", dir + "/data", "--exec-root", dir + "/x", "--pidfile", dir + "/d.pid",
                               "-H", "unix://" + socket_, "--storage-driver", "vfs", "--bridge", "none", "--iptables=false",
                               "--ip6tables=false", "--ip-masq=false", "--userland-proxy=false"},
      dir + "/dockerd.log");
  // Up to 600 tries with 100 ms between them give the daemon at least a minute. The first 200
  // returns with why_ still empty, which is what marks success, and a process that has exited ends
  // the wait early.
  for (int i = 0; i < 600; ++i) {
    HttpRequest ping;
    ping.url = "http://docker/_ping";
    ping.unixSocket = socket_;
    if (auto r = Send(Ctx::Background(), ping); r && (*r)->status() == 200) return;
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  why_ = "dockerd did not start here:\n" + Slurp(dir + "/dockerd.log").substr(0, 2000);
  process_.reset();
}

Dockerd::~Dockerd() {
  process_.reset();  // SIGTERM: dockerd stops its containerd and removes its socket
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_ + "/data", ec);
}

void Dockerd::load(const std::string& path) const {
  HttpRequest req;
  req.method = "POST";
  req.url = "http://docker/images/load?quiet=1";
  req.unixSocket = socket_;
  req.headers.emplace_back("Content-Type", "application/x-tar");
  req.body = Slurp(path);
  auto r = Send(Ctx::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  auto body = (*r)->readAll(1 << 20);
  ASSERT_EQ((*r)->status(), 200) << (body ? *body : "");
  // A 200 is not enough: the daemon can report a failed load inside the response body, so that is
  // searched too.
  ASSERT_TRUE(body && body->find("error") == std::string::npos) << *body;
}

FakeEngine::FakeEngine(const std::string& socketPath, std::function<EngineReply(const std::string&, const std::string&)> handler)
    : path_(socketPath), handler_(std::move(handler)) {
  if (path_.empty()) {
    auto tcp = tessary::testing::ListenOnLoopback(16);
    port_ = tcp.port;
    fd_ = tcp.fd.release();
  } else {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most one byte less than the array leaves the path
    // terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
  }
  // Started last, since serve() uses fd_ and handler_ at once.
  thread_ = std::thread([this] { serve(); });
}

FakeEngine::~FakeEngine() {
  // The thread sees the flag after at most one 50 ms poll when idle. The socket is closed only
  // after the join, because serve() still polls it until then.
  stop_ = true;
  thread_.join();
  ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string FakeEngine::lastRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

void FakeEngine::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      if (!std::isupper(static_cast<unsigned char>(request[0]))) break;  // not HTTP (a TLS handshake)
    }
    if (request.empty() || !std::isupper(static_cast<unsigned char>(request[0]))) {
      ::close(c);
      continue;
    }
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters "/a?b"
    // and the handler gets "/a".
    auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    std::string method = request.substr(0, sp1), target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // Stored before the handler runs and unlocked again by then, so the handler itself may call
      // lastRequest().
      std::lock_guard<std::mutex> lock(mu_);
      last_ = request;
    }
    EngineReply reply = handler_(method, target.substr(0, target.find('?')));
    // Content-Length announces the whole body even when cutAfter shortens it: with 10 bytes and a
    // cutAfter of 4, the client is promised 10, gets 4 and sees the connection close.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " +
                       (reply.status < 300 ? "application/x-tar" : "application/json") +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    std::string out = head + reply.body.substr(0, reply.cutAfter);
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into an error instead of a SIGPIPE that would kill the test.
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace tessary::image::testing
