#pragma once
// The pull driver of the HTTP stack: the response body is read by read() as
// the consumer wants it (the transfer pauses while the consumer is behind,
// so memory stays bounded whatever the size), the connection may go through
// a unix socket, and no redirect is followed: the caller decides which hop
// may see credentials. A transfer that moves nothing for two minutes, or
// does not connect within 30 seconds, fails as transient; a body read to its
// end leaves the connection open for the thread's next request.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tessary::http {

struct StreamRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;
  std::string unixSocket;  // when set, the connection goes there, whatever the URL's host
  // TLS client identity and authority (a daemon's certificates); empty: none / the environment's.
  std::string caFile, certFile, keyFile;
  // A second context the transfer ends with (a pull's own time limit), besides the one given to OpenStream.
  std::optional<Ctx> boundTo;
};

class StreamResponse {
public:
  ~StreamResponse();
  StreamResponse(const StreamResponse&) = delete;
  StreamResponse& operator=(const StreamResponse&) = delete;

  int status() const;
  // First value of the header (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // Every value of the header, in arrival order.
  std::vector<std::string> headers(std::string_view name) const;
  // Up to `n` bytes of the body; 0 at its end.
  Expected<size_t> read(char* buf, size_t n);
  // The rest of the body; fails when it exceeds `limit` bytes.
  Expected<std::string> readAll(size_t limit);

  struct Impl;
  explicit StreamResponse(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

// Sends `req` and returns once the status and headers have arrived. Fails
// with `<Method> "<url without query>": <cause>` when no response came;
// the context ends the transfer at any point, also while the body is read.
Expected<std::unique_ptr<StreamResponse>> OpenStream(const Ctx& ctx, const StreamRequest& req);

}  // namespace tessary::http
