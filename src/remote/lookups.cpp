#include "remote/lookups.h"

#include <condition_variable>

#include "platform/budget.h"
#include "platform/file_sink.h"
#include "platform/paths.h"

namespace tessary::remote {
namespace {

// A failure that says the server was not reached (or did not answer), as
// opposed to one of ours (a cancelled run, a full disk).
bool unreachable(const Error& failure) {
  const auto* t = failure.find<http::TransportError>();
  return t && t->kind != http::TransportError::Kind::Canceled && !failure.is(Canceled());
}

}  // namespace

std::optional<Duration> ParseRetryAfter(const std::string& value) {
  if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::chrono::seconds(std::stoi(value));
}

struct VendorLookups::Entry {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool keptForRun = false;  // a real answer, kept for everyone who asks
  bool handedOver = false;  // its file went to one who asked
  LookupAnswer answer;
  std::vector<std::function<void(const LookupAnswer&)>> then;

  // What the transfer writes into, on the lookups' thread.
  Keep keep = Keep::Body;
  BodyLimit limit;
  std::string fileName;
  uint64_t received = 0;
  FileSink sink;
};

VendorLookups::VendorLookups(Duration timeout, size_t maxInFlight, std::shared_ptr<const Diagnostics> diagnostics)
    : diagnostics_(std::move(diagnostics)), client_(timeout, maxInFlight) {}

// What is still in flight is answered "context canceled" as the client goes;
// nothing follows from those answers any more.
VendorLookups::~VendorLookups() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

std::string VendorLookups::stoppedFor() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::shared_ptr<VendorLookups::Entry> VendorLookups::entryFor(const Ctx& ctx, const std::string& key,
                                                              const http::Request& req, Keep keep,
                                                              const BodyLimit& limit,
                                                              std::function<void(const LookupAnswer&)> then) {
  std::shared_ptr<Entry> entry;
  std::string stopped;
  std::function<void(const LookupAnswer&)> answerNow;
  bool known = false;
  LookupAnswer knownAnswer;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      std::shared_ptr<Entry> existing = it->second;
      std::unique_lock entryLock(existing->mu);
      if (!existing->done) {
        if (then) existing->then.push_back(std::move(then));
        return existing;
      }
      if (!existing->handedOver) {
        entry = existing;
        known = true;
        if (then) knownAnswer = existing->answer;
        answerNow = std::move(then);
      } else {
        entries_.erase(it);  // its file is gone: fetched again
      }
    }
    if (!entry) {
      stopped = closing_ ? "the run is ending" : stopped_;
      entry = std::make_shared<Entry>();
      entry->keep = keep;
      entry->limit = limit;
      entry->fileName = FileNameOf(key, "download");
      if (then) entry->then.push_back(std::move(then));
      if (stopped.empty()) entries_[key] = entry;
    }
  }
  if (known) {
    // Answered from what the run keeps.
    if (answerNow) answerNow(knownAnswer);
    return entry;
  }
  if (!stopped.empty()) {
    LookupAnswer answer;
    answer.failure = Error::Typed(http::TransportError{http::TransportError::Kind::Other, false}, stopped);
    finished(entry, std::move(answer));
    return entry;
  }

  auto chooser = [entry](const http::Response& r) -> http::BodyWriter {
    if (r.statusCode != 200) return {};
    Entry& e = *entry;
    if (e.keep == Keep::File) {
      auto dir = TempDir::Create("tessary-checksum-");
      if (!dir) {
        e.answer.dirError = Error::Wrap(dir.error(), "failed to create temporary directory");
        return {};
      }
      e.answer.fileDir = std::make_shared<TempDir>(std::move(*dir));
      e.answer.filePath = e.answer.fileDir->path() + "/" + e.fileName;
      if (auto opened = e.sink.open(e.answer.filePath); !opened) {
        e.answer.createError = opened.error();
        return {};
      }
    }
    // A server may send without a length, and without end: the limit is
    // checked before each chunk is kept, not on a declared length.
    return [entry](std::string_view chunk) -> Status {
      Entry& x = *entry;
      x.received += chunk.size();
      if (x.limit.maxBytes > 0 && x.received > x.limit.maxBytes)
        return Fail(BudgetError(x.limit.budget, x.limit.what + " holds more than " + std::to_string(x.limit.maxBytes) + " bytes",
                                x.limit.maxBytes, x.limit.setting));
      if (x.keep == Keep::File) return x.sink.write(chunk);
      x.answer.body.append(chunk);
      return {};
    };
  };
  client_.Submit(ctx, req, chooser, [this, entry](Expected<http::Response> resp) {
    LookupAnswer answer = std::move(entry->answer);
    if (!resp) {
      answer.failure = resp.error();
    } else {
      answer.status = resp->statusCode;
      answer.retryAfter = resp->header("Retry-After");
      answer.bodyError = resp->bodyError;
    }
    if (entry->keep == Keep::File)
      if (auto closed = entry->sink.close(); !closed) answer.closeError = closed.error();
    finished(entry, std::move(answer));
  });
  return entry;
}

void VendorLookups::finished(const std::shared_ptr<Entry>& entry, LookupAnswer answer) {
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    if (!answer.failure) {
      failuresInARow_ = 0;
    } else if (unreachable(answer.failure) && stopped_.empty() && ++failuresInARow_ >= kFailuresBeforeStopping) {
      stopped_ = "no answer to " + std::to_string(failuresInARow_) +
                 " requests in a row, so not asked again in this run; the last: " + answer.failure.message();
      diagnostics_->verbose("Not asking the vendor's repository again in this run: " + answer.failure.message() + "\n");
    }
  }
  // Only real answers are kept for the rest of the run; any other is given
  // to who asks first and then forgotten.
  const bool keep = !answer.failure && !answer.bodyError && !answer.dirError && !answer.createError &&
                    !answer.closeError && (answer.status == 404 || answer.status == 200);
  std::vector<std::function<void(const LookupAnswer&)>> then;
  {
    std::lock_guard lock(entry->mu);
    entry->answer = std::move(answer);
    entry->keptForRun = keep;
    entry->done = true;
    then.swap(entry->then);
  }
  entry->cv.notify_all();
  if (!closing)
    for (auto& f : then) f(entry->answer);
}

void VendorLookups::forget(const std::string& key, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end() && it->second == entry) entries_.erase(it);
}

void VendorLookups::start(const Ctx& ctx, const std::string& key, const http::Request& req, Keep keep,
                          const BodyLimit& limit, std::function<void(const LookupAnswer&)> then) {
  entryFor(ctx, key, req, keep, limit, std::move(then));
}

LookupAnswer VendorLookups::ask(const Ctx& ctx, const std::string& key, const http::Request& req, Keep keep,
                                const BodyLimit& limit) {
  for (int attempt = 0;; ++attempt) {
    auto entry = entryFor(ctx, key, req, keep, limit, {});
    std::unique_lock lock(entry->mu);
    while (!entry->done) {
      if (Error err = ctx.err()) {
        LookupAnswer ended;
        ended.failure = err;
        return ended;
      }
      entry->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Started under a context that was cancelled (an archive's analysis that
    // ended first) while this one goes on: asked again, once. A time limit
    // that ended it is the repository's answer.
    const Error& f = entry->answer.failure;
    if (f && f.is(Canceled()) && !ctx.done() && attempt == 0) {
      lock.unlock();
      forget(key, entry);
      continue;
    }
    if (entry->keep == Keep::File && !entry->answer.failure && entry->answer.status == 200) {
      if (entry->handedOver) {
        lock.unlock();
        forget(key, entry);
        continue;
      }
      entry->handedOver = true;
      LookupAnswer mine = entry->answer;
      entry->answer.fileDir.reset();
      return mine;
    }
    LookupAnswer answer = entry->answer;
    if (!entry->keptForRun) {
      lock.unlock();
      forget(key, entry);
    }
    return answer;
  }
}

}  // namespace tessary::remote
