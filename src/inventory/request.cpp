#include "inventory/request.h"

#include "inventory/generator.h"

#include <algorithm>
#include <charconv>

namespace tessary::inventory {

Duration BaseGenerator::GenerationTimeout() const {
  return std::max<Duration>(kGenerationTimeout, RequestTimeout);
}

Expected<http::Response> SendRequest(const Ctx& ctx, const http::Request& req, Duration timeout) {
  const http::Client client(timeout > Duration::zero() ? timeout : Duration::zero());
  std::string body;
  auto resp = client.Do(ctx, req, [&](const http::Response& r) -> http::BodyWriter {
    // An error page is only quoted in a message: its head is enough, and a
    // server answering with an endless error body cannot fill memory.
    const bool ok = r.statusCode == 200;
    const std::size_t cap = ok ? kMaxBodyBytes : kMaxErrorBodyBytes;
    // Sized once from the announced length: growing a 30 MB body by
    // doubling copies it several times and can hold twice its size.
    std::size_t announced = 0;
    const std::string length = r.header("Content-Length");
    if (std::from_chars(length.data(), length.data() + length.size(), announced).ec == std::errc() && announced > 0)
      body.reserve(std::min(announced, cap));
    return [&body, cap, ok](std::string_view chunk) -> Status {
      if (body.size() + chunk.size() <= cap) {
        body.append(chunk);
        return {};
      }
      if (!ok) {
        body.append(chunk.substr(0, cap - body.size()));
        return Fail("error body truncated");
      }
      return Fail("response body larger than " + std::to_string(cap >> 20) + " MiB");
    };
  });
  if (!resp) return Fail(Error::Wrap(resp.error(), "failed to send request"));
  resp->body = std::move(body);
  if (resp->statusCode == 200 && resp->bodyError)
    return Fail(Error::Wrap(resp->bodyError, "failed to read response body"));
  return resp;
}

}  // namespace tessary::inventory
