#include "remote/save_body.h"

#include "platform/file_sink.h"

namespace tessary::remote {

Expected<SavedBody> SaveOkBody(const Ctx& ctx, const http::Client& client, const http::Request& req,
                               const std::string& destPath) {
  SavedBody saved;
  FileSink sink;
  // The file is made only once the status is known, so an error answer
  // never leaves an empty file behind.
  auto resp = client.Do(ctx, req, [&](const http::Response& r) -> http::BodyWriter {
    if (r.statusCode != 200) return {};
    if (Error e = sink.open(destPath)) {
      saved.createError = e;
      return {};
    }
    return [&sink](std::string_view chunk) { return sink.write(chunk); };
  });
  if (!resp) return Fail(resp.error());
  saved.response = std::move(*resp);
  saved.closeError = sink.close();
  return saved;
}

}  // namespace tessary::remote
