/*
 * Opens an HTTP stream for a request and wraps it as an HttpResponse.
 */
#include "image/transfer.h"

namespace tessary::image {

Expected<std::unique_ptr<HttpResponse>> Send(const Ctx& ctx, const HttpRequest& req) {
  TRY_ASSIGN(auto response, http::OpenStream(ctx, req));
  return std::make_unique<HttpResponse>(std::move(response));
}

}  // namespace tessary::image
