/*
 * Runs HTTP requests as chains of hops on an engine lane, where a followed redirect becomes a new
 * transfer. Both drivers move a call the same way: startHop launches a hop, the lane's pump runs
 * it, and advance either starts the next hop or stores the outcome, which settles the call.
 * Client::DoAll drives a batch on the caller's thread, and Do and DoReadAll build on it.
 * AsyncClient runs the same steps on one thread of its own, fed by a queue under a mutex, and
 * answers through callbacks.
 */
#include "platform/http.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http_engine.h"

namespace tessary::http {
namespace {

// What may change from hop to hop of a redirect chain.
struct HopState {
  std::string method;
  std::string url;
  std::string body;
  std::vector<Header> headers;

  std::string label() const { return engine::MethodWord(method) + " \"" + RedactURL(url) + "\""; }
  std::string prefix() const { return label() + ": "; }
};

// One request of a call, hop by hop.
struct Call {
  const Request* req = nullptr;
  const BodyChooser* chooser = nullptr;
  HopState hop;
  URL origin;
  int redirects = 0;
  std::unique_ptr<engine::Transfer> transfer;
  std::optional<Expected<Response>> outcome;

  // True while a finished hop still needs advance; once the outcome is set the call no longer
  // counts, even though its transfer stays finished.
  bool waiting() const { return !outcome && transfer && transfer->finished; }
};

// Turns `hop` into the next one of a redirect chain; 301-303 after anything
// but GET or HEAD continue as a GET without body, as browsers do.
Status followRedirect(HopState& hop, const engine::Transfer& t, int redirects) {
  // `redirects` counts those already followed: the tenth redirect arrives with 9 and is followed,
  // the eleventh arrives with 10 and fails.
  if (redirects >= Client::kMaxRedirects)
    return Fail(hop.prefix() + "stopped after " + std::to_string(Client::kMaxRedirects) + " redirects");
  auto next = engine::ResolveLocation(hop.url, t.location);
  if (!next)
    return Fail(hop.prefix() + "failed to parse Location header \"" + RedactURL(t.location) + "\": " +
                next.error().message());
  int code = t.resp.statusCode;
  if ((code == 301 || code == 302 || code == 303) && hop.method != "GET" && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.clear();
    // These headers described the body that was just dropped. Other redirect codes, such as 307,
    // keep method, body and headers.
    std::erase_if(hop.headers, [](const Header& hd) {
      return engine::EqualFold(hd.name, "Content-Type") || engine::EqualFold(hd.name, "Content-Length");
    });
  }
  hop.url = *next;
  return {};
}

// The outcome of the final hop: the response (with a bodyError when the body
// did not arrive whole), or the error when no response did.
Expected<Response> finalOutcome(engine::Transfer& t, const HopState& hop) {
  if (t.succeeded()) {
    if (!t.headersDone)
      return Fail(engine::TransportFailure(hop.prefix(), TransportError::Kind::Other, "malformed HTTP response"));
    return std::move(t.resp);
  }
  // Checked before the transport failure, so that the caller gets the writer's own error rather
  // than the transfer's account of being stopped.
  if (t.writerError) {
    t.resp.bodyError = t.writerError;
    return std::move(t.resp);
  }
  if (!t.headersDone) return Fail(t.failure(hop.prefix()));
  // Like a body reader's failure ("unexpected EOF" for a body cut short), it
  // no longer names the request: the caller already has the response.
  t.resp.bodyError = t.failure("");
  return std::move(t.resp);
}

// Puts the call's current hop on the lane; credentials only go to the origin
// the caller named.
void startHop(engine::Lane& lane, Call& call, const Ctx& ctx) {
  engine::Hop hop;
  hop.method = call.hop.method;
  hop.url = call.hop.url;
  hop.body = call.hop.body;
  auto target = ParseURL(hop.url);
  // Compared with the first URL, not the previous hop, so credentials withheld on a foreign host
  // return if the chain comes back to the origin. A target that does not parse gets none.
  const bool credentialsAllowed = target && SameOrigin(*target, call.origin);
  for (const auto& h : call.hop.headers)
    if (credentialsAllowed || !IsCredentialHeader(h.name)) hop.headers.push_back(h);
  if (credentialsAllowed && call.req->basicAuth) hop.basicAuth = &*call.req->basicAuth;

  call.transfer = std::make_unique<engine::Transfer>();
  engine::Transfer& t = *call.transfer;
  t.mode = engine::BodyMode::Push;
  // The transfer keeps a pointer to the context, so `ctx` must outlive it.
  t.ctx = &ctx;
  t.stopAtRedirect = true;
  t.chooser = call.chooser;
  t.resp.url = hop.url;
  if (auto started = lane.start(t, hop, ctx); !started) call.outcome = Fail(started.error());
}

// Moves a call whose hop has finished on: its next hop when it was
// redirected, else its outcome.
void advance(engine::Lane& lane, Call& call, const Ctx& ctx) {
  engine::Transfer& t = *call.transfer;
  // Must come before startHop, which replaces call.transfer and so destroys `t`.
  lane.finish(t);
  if (!t.redirecting || !t.succeeded()) {
    call.outcome = finalOutcome(t, call.hop);
    return;
  }
  if (auto next = followRedirect(call.hop, t, call.redirects++); !next) {
    call.outcome = Fail(next.error());
    return;
  }
  startHop(lane, call, ctx);
}

}  // namespace

// ---- requests ----------------------------------------------------------------

bool IsCredentialHeader(std::string_view name) {
  for (const char* n : {"Authorization", "Proxy-Authorization", "X-Api-Key", "X-JFrog-Art-Api", "Cookie"})
    if (engine::EqualFold(name, n)) return true;
  return false;
}

void Request::setHeader(const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const Header& h) { return engine::EqualFold(h.name, name); });
  // The new value goes to the end, so replacing a header also changes its place in the sending
  // order.
  headers.push_back({name, value});
}

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (engine::EqualFold(h.name, name)) return h.value;
  return "";
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (engine::EqualFold(h.name, name)) return h.value;
  return "";
}

Expected<Request> NewRequest(const std::string& method, const std::string& url) {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  Request r;
  r.method = method.empty() ? "GET" : method;
  r.url = url;
  return r;
}

// ---- client ------------------------------------------------------------------


// ---- client ------------------------------------------------------------------

// libcurl is set up (and loaded) by the first request, not by a client that may never send one.
Client::Client(Duration timeout) : timeoutNs_(timeout.count()) {}

std::vector<Expected<Response>> Client::DoAll(const Ctx& parent, const std::vector<Request>& reqs,
                                              const std::vector<BodyChooser>& choosers) const {
  Duration limit = timeout();
  // One context covers the whole batch, so the limit is shared by all requests and their redirects
  // instead of starting anew for each.
  Ctx ctx = limit > Duration::zero() ? parent.withTimeout(limit) : parent.withCancel();
  CancelGuard cancelAtEnd(ctx);
  // Calls hold a pointer to their chooser, so the empty default needs an address that stays valid.
  static const BodyChooser kNoBody;

  std::unique_ptr<engine::Lane> lane = engine::Lane::Take();
  std::vector<Call> calls(reqs.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    Call& call = calls[i];
    call.req = &reqs[i];
    call.chooser = i < choosers.size() ? &choosers[i] : &kNoBody;
    call.hop = HopState{reqs[i].method.empty() ? "GET" : reqs[i].method, reqs[i].url, reqs[i].body, reqs[i].headers};
    auto origin = ParseURL(call.hop.url);
    if (!origin) {
      // A URL that does not parse settles only its own call, which then has no transfer; the other
      // requests still run.
      call.outcome = Fail(Error::Wrap(origin.error(), call.hop.label()));
      continue;
    }
    call.origin = *origin;
    startHop(*lane, call, ctx);
  }

  auto anyWaiting = [&] { return std::any_of(calls.begin(), calls.end(), [](const Call& c) { return c.waiting(); }); };
  for (;;) {
    if (auto pumped = lane->pump(anyWaiting); !pumped) {
      // Settles every open call, so the pass below finds nothing left to do and the loop ends.
      for (auto& call : calls)
        if (!call.outcome) call.outcome = Fail(Error::Wrap(pumped.error(), call.hop.label()));
    }
    bool open = false;
    for (auto& call : calls) {
      if (call.outcome) continue;
      if (!call.transfer->finished) {
        open = true;
        continue;
      }
      advance(*lane, call, ctx);
      // Still open when advance started another hop instead of storing an outcome.
      open = open || !call.outcome;
    }
    if (!open) break;
  }
  // Detaches every transfer before the lane is handed back, because `calls` is destroyed later.
  // Settled calls were already finished in advance, so finish must accept a transfer twice.
  for (auto& call : calls)
    if (call.transfer) lane->finish(*call.transfer);
  engine::Lane::Return(std::move(lane));

  std::vector<Expected<Response>> out;
  out.reserve(calls.size());
  for (auto& call : calls) out.push_back(std::move(*call.outcome));
  return out;
}

Expected<Response> Client::Do(const Ctx& ctx, const Request& req, const BodyChooser& chooseBody) const {
  std::vector<Request> one{req};
  auto out = DoAll(ctx, one, {chooseBody});
  return std::move(out.front());
}

Expected<Response> Client::DoReadAll(const Ctx& ctx, const Request& req, size_t maxBodyBytes) const {
  std::string body;
  auto resp = Do(ctx, req, [&](const Response&) -> BodyWriter {
    return [&](std::string_view chunk) -> Status {
      // The whole chunk is refused when it would cross the limit: with a limit of 100 and 90 bytes
      // held, a chunk of 11 fails and none of it is kept.
      if (body.size() + chunk.size() > maxBodyBytes)
        return Fail("response body larger than " + std::to_string(maxBodyBytes) + " bytes");
      body.append(chunk);
      return {};
    };
  });
  // Done even when bodyError is set, so `body` may hold just the part accepted before the failure.
  if (resp) resp->body = std::move(body);
  return resp;
}

// ---- requests answered on a thread of their own -------------------------------

struct AsyncClient::Loop {
  // One submitted request and what it owns while it runs.
  struct Job {
    Request req;
    BodyChooser chooser;
    Ctx parent;
    std::optional<Ctx> ctx;  // the client's limit, counted from the start
    Done done;
    // Points at this job's own req and chooser, so a Job must stay at one address once started;
    // the queues move only the unique_ptr.
    Call call;
  };

  Loop(Duration limit, size_t most) : timeout(limit), maxInFlight(most) {}
  ~Loop() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mu);
      stopping = true;
      wakeLocked();
    }
    // Joined with mu released, since the thread needs it to finish. The client must not be
    // destroyed from one of its callbacks, as the thread would then join itself.
    thread.join();
  }

  void submit(std::unique_ptr<Job> job) {
    // The thread starts with the first request, not with a client that may never send one.
    std::call_once(started, [this] { thread = std::thread([this] { run(); }); });
    std::lock_guard lock(mu);
    queued.push_back(std::move(job));
    wakeLocked();
  }

  // The caller must hold mu. The condition variable reaches an idle thread and lane->wake one that
  // is pumping; while `lane` is still null, the thread finds the job on its first pass.
  void wakeLocked() {
    pending = true;
    cv.notify_one();
    if (lane) lane->wake();
  }

  // Called with mu held. The time limit starts here, so time spent in the queue does not count
  // against it.
  void start(Job& job, engine::Lane& l) {
    job.ctx = timeout > Duration::zero() ? job.parent.withTimeout(timeout) : job.parent.withCancel();
    Call& call = job.call;
    call.req = &job.req;
    call.chooser = &job.chooser;
    call.hop = HopState{job.req.method.empty() ? "GET" : job.req.method, job.req.url, job.req.body, job.req.headers};
    auto origin = ParseURL(call.hop.url);
    if (!origin) {
      call.outcome = Fail(Error::Wrap(origin.error(), call.hop.label()));
      return;
    }
    call.origin = *origin;
    startHop(l, call, *job.ctx);
  }

  void run() {
    engine::Lane l;
    {
      std::lock_guard lock(mu);
      lane = &l;
    }
    std::vector<std::unique_ptr<Job>> active;
    for (;;) {
      std::vector<std::unique_ptr<Job>> ending;
      bool stop = false;
      {
        std::unique_lock lock(mu);
        // Sleeps only with nothing in flight; otherwise the pump below does the waiting.
        if (active.empty()) cv.wait(lock, [&] { return stopping || !queued.empty(); });
        // Cleared under the lock before the queue is read, so a later submit sets it again and the
        // pump's predicate notices.
        pending = false;
        if (stopping) {
          for (auto& j : queued) ending.push_back(std::move(j));
          queued.clear();
        }
        // With maxInFlight 2 and five jobs queued, two start now and the third waits for a pass
        // after one of them has been answered.
        while (!stopping && active.size() < maxInFlight && !queued.empty()) {
          active.push_back(std::move(queued.front()));
          queued.pop_front();
          start(*active.back(), l);
        }
        if (stopping) {
          for (auto& j : active) ending.push_back(std::move(j));
          active.clear();
          stop = true;
        }
      }
      if (stop) {
        for (auto& j : ending) {
          if (j->call.transfer) l.finish(*j->call.transfer);
          // Only jobs without an outcome become canceled; one already settled still delivers its
          // own result.
          if (!j->call.outcome) j->call.outcome = Fail(engine::ContextFailure(j->call.hop.prefix(), Canceled(), false));
          j->done(std::move(*j->call.outcome));
        }
        std::lock_guard lock(mu);
        // Cleared under mu before `l` is destroyed, so wakeLocked cannot reach a lane that is
        // gone.
        lane = nullptr;
        return;
      }
      auto someoneWaits = [&] {
        if (pending) return true;
        // A job can have its outcome without a finished transfer, for example when its URL did not
        // parse, and must be answered too.
        return std::any_of(active.begin(), active.end(), [](const auto& j) { return j->call.outcome || j->call.waiting(); });
      };
      if (auto pumped = l.pump(someoneWaits); !pumped) {
        for (auto& j : active)
          if (!j->call.outcome) j->call.outcome = Fail(Error::Wrap(pumped.error(), j->call.hop.label()));
      }
      for (auto& j : active)
        if (!j->call.outcome && j->call.waiting()) advance(l, j->call, *j->ctx);
      // Answers go out in the order they came; their callbacks run unlocked.
      for (auto it = active.begin(); it != active.end();) {
        if (!(*it)->call.outcome) {
          ++it;
          continue;
        }
        // Taken out of `active` before its callback runs; the job itself lives until the callback
        // has returned.
        auto job = std::move(*it);
        it = active.erase(it);
        if (job->call.transfer) l.finish(*job->call.transfer);
        job->done(std::move(*job->call.outcome));
      }
    }
  }

  const Duration timeout;
  const size_t maxInFlight;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Job>> queued;
  bool stopping = false;
  // Atomic because the pump's predicate reads it without holding mu.
  std::atomic<bool> pending{false};
  engine::Lane* lane = nullptr;  // the thread's, while it runs
  std::once_flag started;
  std::thread thread;
};

AsyncClient::AsyncClient(Duration timeout, size_t maxInFlight)
    : timeout_(timeout), maxInFlight_(std::max<size_t>(1, maxInFlight)),
      loop_(std::make_unique<Loop>(timeout_, maxInFlight_)) {}

// Destroying loop_ cancels unfinished jobs and blocks until their callbacks have run and the
// thread has ended.
AsyncClient::~AsyncClient() = default;

void AsyncClient::Submit(const Ctx& ctx, Request req, BodyChooser chooser, Done done) {
  auto job = std::make_unique<Loop::Job>(Loop::Job{std::move(req), std::move(chooser), ctx, std::nullopt, std::move(done), {}});
  loop_->submit(std::move(job));
}

}  // namespace tessary::http
