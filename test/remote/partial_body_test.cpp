// Downloads whose body is not what its answer promised, through the built
// binary for every kind of remote reference: one that ends before its
// declared length fails like a body reader's, without the request in front;
// one that never ends is cut off at the download limit. No download is left
// behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/fake_orvcli.h"
#include "support/ports.h"
#include "support/testenv.h"

using namespace tessary::testing;

namespace {

// Answers every request with a 200 written by `answer` on the raw connection:
// bodies the test HTTP server will not send.
class RawServer {
public:
  explicit RawServer(std::function<void(int)> answer) : listener_(ListenOnLoopback(8)), answer_(std::move(answer)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(listener_.fd.get(), nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      answer_(c);
      ::close(c);
    }
  }

  LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::function<void(int)> answer_;
  std::thread thread_;
};

// A 200 that promises 1000 bytes, sends 20 and closes the connection.
void CutBody(int c) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(20, 'P');
  (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A 200 without a length whose body goes on until the client hangs up; the
// server stops by itself after 256 MiB or 20 seconds.
void EndlessBody(int c) {
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
  const std::string chunk(64 * 1024, 'Z');
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 4096 && std::chrono::steady_clock::now() < until; ++i)
    if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
}

TEST(RemoteRun, ABodyCutShortIsAnUnexpectedEOF) {
  TestDir dir;
  WriteFakeOrvcli(dir);
  RawServer server(CutBody);
  RunOptions opts;
  opts.env["TESSARY_CLOUDSMITH_DOWNLOAD_URL"] = server.url();
  struct Case {
    std::string ref;
    std::string error;
  };
  for (const auto& c : {Case{"remote:" + server.url() + "/releases/app.zip", "failed to write artifact to file"},
                        Case{"jfrog:" + server.url() + "/artifactory/generic/app.zip", "failed to write artifact to file"},
                        Case{"cloudsmith:org/repo/app.zip", "failed to write Cloudsmith artifact to file"}}) {
    SCOPED_TRACE(c.ref);
    auto r = RunTessary(dir, {c.ref}, opts);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("Error: failed to fetch remote artifact: failed to download artifact: " + c.error +
                         ": unexpected EOF\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Get \""), std::string::npos) << r.err;
    EXPECT_TRUE(dir.leftovers().empty());
  }
}

TEST(RemoteRun, AnEndlessBodyStopsAtTheDownloadLimit) {
  TestDir dir;
  WriteFakeOrvcli(dir);
  RawServer server(EndlessBody);
  RunOptions opts;
  opts.env["TESSARY_CLOUDSMITH_DOWNLOAD_URL"] = server.url();
  const std::string limit =
      "download limit exceeded: the artifact holds more than 1048576 bytes (limit 1048576 bytes; raise it with "
      "--max-download-bytes or TESSARY_MAX_DOWNLOAD_BYTES)";
  for (const auto& ref : {"remote:" + server.url() + "/releases/app.zip",
                          "jfrog:" + server.url() + "/artifactory/generic/app.zip",
                          std::string("cloudsmith:org/repo/app.zip")}) {
    SCOPED_TRACE(ref);
    auto r = RunTessary(dir, {"--max-download-bytes", "1MiB", ref}, opts);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("Error: failed to fetch remote artifact: " + limit + "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.leftovers().empty());
  }
}

}  // namespace
