#pragma once
// A small libcurl wrapper for registries and the Docker daemon: the response
// body is pulled by read() as the consumer wants it (the transfer pauses while
// the consumer is behind, so memory stays bounded whatever the size), the
// connection may go through a unix socket, and no redirect is followed here:
// the registry client decides which hop may see credentials.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/stream.h"
#include "platform/context.h"

namespace tessary::image {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string unixSocket;  // when set, the connection goes there, whatever the URL's host
  // TLS client identity and authority (the daemon's DOCKER_CERT_PATH); empty: none / the system's.
  std::string caFile, certFile, keyFile;
  // A second context the transfer ends with (a pull's own time limit), besides the one given to Send.
  std::optional<Ctx> boundTo;
};

// Payload of transport failures: transient ones (connection reset, a body cut
// short, a stalled transfer) are worth another try.
struct TransferError {
  bool transient = false;
};

class HttpResponse : public Stream {
public:
  ~HttpResponse() override;
  int status() const;
  // First value of the header (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // Every value of the header, in arrival order.
  std::vector<std::string> headers(std::string_view name) const;
  Expected<size_t> read(char* buf, size_t n) override;
  // The rest of the body; fails when it exceeds `limit` bytes.
  Expected<std::string> readAll(size_t limit);

private:
  friend Expected<std::unique_ptr<HttpResponse>> Send(const Ctx&, const HttpRequest&);
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends `req` and returns once the status and headers have arrived. Fails
// with `<Method> "<url without query>": <cause>` when no response came;
// the context ends the transfer at any point, also while the body is read.
Expected<std::unique_ptr<HttpResponse>> Send(const Ctx& ctx, const HttpRequest& req);

// The URL without its query string, for error texts (queries of signed
// redirects carry secrets).
std::string URLForDisplay(const std::string& url);

}  // namespace tessary::image

namespace tessary::image {

// `ref` (absolute or relative, as a Location header gives it) resolved against `base`.
Expected<std::string> ResolveURL(const std::string& base, const std::string& ref);

// True when both URLs have the same scheme, host and port.
bool SameOrigin(const std::string& a, const std::string& b);

}  // namespace tessary::image
