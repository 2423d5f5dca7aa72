#pragma once
// Registries' and the Docker daemon's answers as the image layer reads them:
// the HTTP stack's pull driver behind the layer stream interface, so a blob
// is consumed as it arrives and memory stays bounded whatever its size. No
// redirect is followed here: the registry client decides which hop may see
// credentials.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/stream.h"
#include "platform/context.h"
#include "platform/http_stream.h"

namespace tessary::image {

using HttpRequest = http::StreamRequest;

class HttpResponse : public Stream {
public:
  explicit HttpResponse(std::unique_ptr<http::StreamResponse> response) : response_(std::move(response)) {}
  int status() const { return response_->status(); }
  // First value of the header (case-insensitive), or "".
  std::string header(std::string_view name) const { return response_->header(name); }
  // Every value of the header, in arrival order.
  std::vector<std::string> headers(std::string_view name) const { return response_->headers(name); }
  Expected<size_t> read(char* buf, size_t n) override { return response_->read(buf, n); }
  // The rest of the body; fails when it exceeds `limit` bytes.
  Expected<std::string> readAll(size_t limit) { return response_->readAll(limit); }

private:
  std::unique_ptr<http::StreamResponse> response_;
};

// Sends `req` and returns once the status and headers have arrived (see
// http::OpenStream).
Expected<std::unique_ptr<HttpResponse>> Send(const Ctx& ctx, const HttpRequest& req);

}  // namespace tessary::image
