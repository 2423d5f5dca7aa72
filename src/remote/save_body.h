#pragma once
// The download step shared by the fetchers and the package repository client:
// send a request and stream a 200 answer's body into a file.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tessary::remote {

// What became of a request whose 200 body was saved. For any other status no
// file is touched and the body is left unread.
struct SavedBody {
  http::Response response;  // its bodyError: the body could not be received or written whole
  Error createError;        // the file could not be created (the body was left unread)
  Error closeError;         // the written file could not be closed
};

// The most a body may hold (0: no limit), and how a body past it is named in
// the limit's BudgetError: by default the download limit of the run.
struct BodyLimit {
  uint64_t maxBytes = 0;
  std::string budget = "download limit";
  std::string what = "the artifact";
  std::string setting = "--max-download-bytes or TESSARY_MAX_DOWNLOAD_BYTES";
};

// Sends `req` with `client` under `ctx`; on a 200 answer creates or
// truncates `destPath` (mode 0666 before the umask) and writes the body into
// it. A partly written file stays. Fails only when no response arrived.
// A body longer than `maxBytes` (0: no limit) is cut off there with a
// BudgetError as its bodyError.
Expected<SavedBody> SaveOkBody(const Ctx& ctx, const http::Client& client, const http::Request& req,
                               const std::string& destPath, uint64_t maxBytes = 0);

// The same, with the file's path asked for only on a 200 answer (so that its
// directory can be made only then); its failure is the createError.
Expected<SavedBody> SaveOkBody(const Ctx& ctx, const http::Client& client, const http::Request& req,
                               const std::function<Expected<std::string>()>& destination, const BodyLimit& limit);

}  // namespace tessary::remote
