/*
 * Offers an HTTP answer as a stream whose body the caller pulls piece by piece. OpenStream starts
 * the transfer on a lane and returns once the headers are in; read() then drives that lane only
 * when its buffer is empty, which holds a fast server back. The lane stays with the response until
 * it is destroyed, so a stream left open keeps its lane from other requests.
 */
#include "platform/http_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/http_engine.h"

namespace tessary::http {

struct StreamResponse::Impl {
  explicit Impl(Ctx c) : ctx(std::move(c)) {}
  ~Impl() {
    if (!lane) return;
    // A body read to its end leaves its connection to the lane; one left
    // unread is closed when its handle is taken off.
    lane->finish(transfer);
    engine::Lane::Return(std::move(lane));
  }

  // The contexts are copied in because the transfer points to them for as long as the stream
  // lives, past the return of OpenStream.
  Ctx ctx;
  std::optional<Ctx> boundTo;
  std::unique_ptr<engine::Lane> lane;
  engine::Transfer transfer;
};

StreamResponse::StreamResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamResponse::~StreamResponse() = default;

int StreamResponse::status() const { return impl_->transfer.resp.statusCode; }

std::string StreamResponse::header(std::string_view name) const { return impl_->transfer.resp.header(name); }

std::vector<std::string> StreamResponse::headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : impl_->transfer.resp.headers)
    if (engine::EqualFold(h.name, name)) out.push_back(h.value);
  return out;
}

// Returns 0 at the end of the body, so pass n above 0. Bytes that arrived before a failure are
// delivered first; the error follows once the buffer is empty.
Expected<size_t> StreamResponse::read(char* buf, size_t n) {
  engine::Transfer& t = impl_->transfer;
  if (t.buffered() == 0 && !t.finished) {
    impl_->lane->resume(t);
    TRY_STATUS(impl_->lane->pump([&] { return t.buffered() > 0 || t.finished; }));
  }
  if (t.buffered() > 0) {
    size_t k = std::min(n, t.buffered());
    std::memcpy(buf, t.buffer.data() + t.bufferPos, k);
    t.bufferPos += k;
    return k;
  }
  if (t.finished && !t.succeeded()) return Fail(t.failure(t.prefix));
  return 0;
}

Expected<std::string> StreamResponse::readAll(size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    TRY_ASSIGN(size_t n, read(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before appending: with a limit of 100 and 90 bytes held, 20 more fail, while exactly
    // 100 pass.
    if (out.size() + n > limit)
      return Fail(impl_->transfer.prefix + "response body larger than " + std::to_string(limit) + " bytes");
    out.append(buf, n);
  }
}

// An error status such as 404 is still a successful open.
Expected<std::unique_ptr<StreamResponse>> OpenStream(const Ctx& ctx, const StreamRequest& req) {
  auto x = std::make_unique<StreamResponse::Impl>(ctx);
  if (req.boundTo) x->boundTo = *req.boundTo;
  engine::Hop hop;
  hop.method = req.method.empty() ? "GET" : req.method;
  hop.url = req.url;
  hop.headers = req.headers;
  hop.body = req.body;
  hop.unixSocket = req.unixSocket;
  hop.caFile = req.caFile;
  hop.certFile = req.certFile;
  hop.keyFile = req.keyFile;
  hop.streamLimits = true;
  hop.hideQuery = true;

  engine::Transfer& t = x->transfer;
  t.mode = engine::BodyMode::Pull;
  t.ctx = &x->ctx;
  t.boundTo = x->boundTo ? &*x->boundTo : nullptr;
  x->lane = engine::Lane::Take();
  TRY_STATUS(x->lane->start(t, hop, x->ctx));
  TRY_STATUS(x->lane->pump([&] { return t.headersDone || t.finished; }));
  if (!t.headersDone) {
    if (t.finished && !t.succeeded()) return Fail(t.failure(t.prefix));
    return Fail(engine::TransportFailure(t.prefix, TransportError::Kind::Other, "malformed HTTP response", true));
  }
  // Moving the pointer leaves Impl where it is, so the addresses given to libcurl stay valid. A
  // failure after the headers surfaces in read().
  return std::make_unique<StreamResponse>(std::move(x));
}

}  // namespace tessary::http
