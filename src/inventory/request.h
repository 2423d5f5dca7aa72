#pragma once
// The request step every generator shares: one HTTP client with the
// per-request time limit, and answers read whole but bounded.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tessary::inventory {

inline constexpr const char* kUserAgent = "tessary-inventory/1.0";
// One generation, and each request in it unless --remote-timeout says
// otherwise: a longer request limit lengthens the generation's to match.
inline constexpr std::chrono::minutes kGenerationTimeout{10};
// A 200 answer beyond this is refused: 100,000 AQL hits take about 30 MB.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// Of an error answer only this much is kept, for the message.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{64} << 10;

// Sends `req` and reads the answer's body into the response: all of a 200
// answer, the first kMaxErrorBodyBytes of any other. Fails with "failed to
// send request: ..." when no answer arrived, and with "failed to read
// response body: ..." when a 200 body broke off or exceeded kMaxBodyBytes.
// `timeout` bounds the request as a whole; zero or less: no limit of its own.
Expected<http::Response> SendRequest(const Ctx& ctx, const http::Request& req, Duration timeout);

}  // namespace tessary::inventory
