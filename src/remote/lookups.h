#pragma once
// The vendor repository's answers of one run, asked on a thread of their own
// with many requests in flight, and kept: a lookup is sent once per run and
// its answer given to everyone who asks (a JAR found in several archives),
// and lookups started ahead of time (when an archive is opened) are waiting
// when an analysis reaches them. Answers that are no answer (a failure, a
// refusal, a server error) are given to those waiting and then forgotten, so
// the next ask sends again. After a few requests in a row that reached no
// server the repository is not asked again in the run.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/diagnostics.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/tempfs.h"
#include "remote/save_body.h"

namespace tessary::remote {

// What the repository answered to one lookup.
struct LookupAnswer {
  Error failure;   // no response arrived
  int status = 0;  // else its status
  std::string retryAfter;
  std::string body;  // a small file's whole body (200 only)
  Error bodyError;   // the body did not arrive whole, or was over its limit
  // A large file (the vendor's copy) saved into its own directory (200 only).
  std::shared_ptr<TempDir> fileDir;
  std::string filePath;
  Error dirError;  // its directory could not be made
  Error createError, closeError;
};

// The wait a Retry-After value asks for (seconds; an HTTP date is not waited for).
std::optional<Duration> ParseRetryAfter(const std::string& value);

class VendorLookups {
public:
  enum class Keep { Body, File };

  VendorLookups(Duration timeout, size_t maxInFlight, std::shared_ptr<const Diagnostics> diagnostics);
  ~VendorLookups();

  // Starts the lookup of `req` under `key` unless it is known or under way;
  // `then` runs (on the lookups' thread) once its answer is in.
  void start(const Ctx& ctx, const std::string& key, const http::Request& req, Keep keep, const BodyLimit& limit,
             std::function<void(const LookupAnswer&)> then = {});
  // The answer to `key`, started now if it is not known or under way; waits
  // under `ctx`. A kept file is handed over once: who asks again gets it
  // fetched again.
  LookupAnswer ask(const Ctx& ctx, const std::string& key, const http::Request& req, Keep keep, const BodyLimit& limit);

  // The base URL the run stopped asking, with why ("" while it asks).
  std::string stoppedFor() const;

  static constexpr int kFailuresBeforeStopping = 3;

private:
  struct Entry;
  std::shared_ptr<Entry> entryFor(const Ctx& ctx, const std::string& key, const http::Request& req, Keep keep,
                                  const BodyLimit& limit, std::function<void(const LookupAnswer&)> then);
  void finished(const std::shared_ptr<Entry>& entry, LookupAnswer answer);
  void forget(const std::string& key, const std::shared_ptr<Entry>& entry);

  std::shared_ptr<const Diagnostics> diagnostics_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  int failuresInARow_ = 0;
  bool closing_ = false;
  std::string stopped_;
  // Last: its thread ends (and answers what it holds) before the rest goes.
  http::AsyncClient client_;
};

}  // namespace tessary::remote
