#include "remote/save_body.h"

#include "platform/budget.h"
#include "platform/file_sink.h"

namespace tessary::remote {

Expected<SavedBody> SaveOkBody(const Ctx& ctx, const http::Client& client, const http::Request& req,
                               const std::string& destPath, uint64_t maxBytes) {
  BodyLimit limit;
  limit.maxBytes = maxBytes;
  return SaveOkBody(ctx, client, req, [&destPath]() -> Expected<std::string> { return destPath; }, limit);
}

Expected<SavedBody> SaveOkBody(const Ctx& ctx, const http::Client& client, const http::Request& req,
                               const std::function<Expected<std::string>()>& destination, const BodyLimit& limit) {
  SavedBody saved;
  uint64_t received = 0;
  FileSink sink;
  // The file is made only once the status is known, so an error answer
  // never leaves an empty file behind.
  auto resp = client.Do(ctx, req, [&](const http::Response& r) -> http::BodyWriter {
    if (r.statusCode != 200) return {};
    auto destPath = destination();
    if (!destPath) {
      saved.createError = destPath.error();
      return {};
    }
    if (auto opened = sink.open(*destPath); !opened) {
      saved.createError = opened.error();
      return {};
    }
    // A server may send without a length, and without end: the limit is
    // checked before each chunk is written, not on a declared length.
    return [&sink, &received, &limit](std::string_view chunk) -> Status {
      received += chunk.size();
      if (limit.maxBytes > 0 && received > limit.maxBytes)
        return Fail(BudgetError(limit.budget, limit.what + " holds more than " + std::to_string(limit.maxBytes) + " bytes",
                                limit.maxBytes, limit.setting));
      return sink.write(chunk);
    };
  });
  if (!resp) return Fail(resp.error());
  saved.response = std::move(*resp);
  if (auto closed = sink.close(); !closed) saved.closeError = closed.error();
  return saved;
}

}  // namespace tessary::remote
