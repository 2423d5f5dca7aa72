#pragma once
// Private to the HTTP stack's drivers (platform/http*.cpp): the one place a
// libcurl transfer is set up, its header lines parsed and its failures named,
// and the lanes transfers run on. A lane is a multi handle with its kept
// connections and idle transfer handles, used by one thread at a time; each
// thread keeps one between requests, so the many small requests a run makes
// to one server reuse a connection per thread.

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tessary::http::engine {

// What one transfer sends.
struct Hop {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  const std::pair<std::string, std::string>* basicAuth = nullptr;  // sent when set
  std::string unixSocket;
  std::string caFile, certFile, keyFile;
  // Pull streams get a connection limit and a stall cut of their own; pushed
  // bodies run under their context's time left alone.
  bool streamLimits = false;
  // How the URL is shown in error texts.
  bool hideQuery = false;

  std::string displayURL() const;
  // `<Method> "<url>"`: what every error of the hop starts with.
  std::string label() const;
  std::string prefix() const { return label() + ": "; }
};

enum class BodyMode { Push, Pull };

// One transfer on a lane, shared with libcurl's callbacks.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Set by the driver before start().
  BodyMode mode = BodyMode::Push;
  const Ctx* ctx = nullptr;
  const Ctx* boundTo = nullptr;
  bool stopAtRedirect = false;           // push: a redirect to follow ends the hop at its headers
  const BodyChooser* chooser = nullptr;  // push: picks the body's writer

  // What arrived.
  Response resp;
  std::string location;
  bool headersDone = false;
  bool redirecting = false;
  bool stoppedOnPurpose = false;  // cut by us, not by a failure
  bool finished = false;
  CURLcode result = CURLE_OK;
  long osErrno = 0;
  bool connected = false;
  BodyWriter writer;
  Error writerError;
  // Pull: what the consumer has not read yet.
  std::string buffer;
  size_t bufferPos = 0;
  bool paused = false;

  // Set by start().
  CURL* easy = nullptr;
  std::string prefix;
  std::string hostname;    // of the URL
  std::string dialTarget;  // "tcp host:port", "unix <path>", for connection errors
  std::string proxy;
  bool streamLimits = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headerList = nullptr;
  std::string bodyCopy;

  size_t buffered() const { return buffer.size() - bufferPos; }
  Error endedError() const;
  bool ended() const { return static_cast<bool>(endedError()); }
  bool succeeded() const { return result == CURLE_OK || (stoppedOnPurpose && result == CURLE_WRITE_ERROR); }
  // What a transfer that did not succeed failed with, prefixed with `prefix`.
  Error failure(const std::string& prefix) const;
};

class Lane {
public:
  // This thread's idle lane, or a new one when it is in use or there is none.
  static std::unique_ptr<Lane> Take();
  // Keeps `lane` as this thread's idle lane (when it has no transfer left and
  // there is none kept yet).
  static void Return(std::unique_ptr<Lane> lane);

  Lane();
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  bool usable() const { return multi_ != nullptr; }

  // Sets `t` up for `hop` and adds it to the lane; fails before anything is
  // sent (a bad URL or header, a context already ended).
  Status start(Transfer& t, const Hop& hop, const Ctx& ctx);
  // Takes `t` off the lane; its handle is kept for the next transfer, and
  // with the lane the connection when the answer ended cleanly.
  void finish(Transfer& t);
  // Drives the lane's transfers until `until()` holds or none is running; a
  // transfer whose context ended is ended with it.
  Status pump(const std::function<bool()>& until);
  // Lets a paused pull transfer go on.
  void resume(Transfer& t);
  // Ends the wait of a pump on another thread (safe from any thread).
  void wake() { if (multi_) curl_multi_wakeup(multi_); }
  size_t running() const { return active_.size(); }

private:
  CURLM* multi_ = nullptr;
  std::vector<CURL*> idle_;
  std::vector<Transfer*> active_;
};

// Bytes that may not appear raw in a request line, percent-encoded after the authority.
std::string EscapeForWire(const std::string& url);

// The absolute URL a Location value leads to, relative to `base`; the error
// is libcurl's reason alone.
Expected<std::string> ResolveLocation(const std::string& base, const std::string& location);

// Whether a header name or value holds no line break or NUL.
bool ValidHeaderField(std::string_view s);

bool EqualFold(std::string_view a, std::string_view b);

// `Get`, `Post`: the method as error texts show it.
std::string MethodWord(const std::string& method);

// A transport failure with the request's prefix.
Error TransportFailure(const std::string& prefix, TransportError::Kind kind, const std::string& detail,
                       bool transient = false, Error cause = {});
// The failure a context that ended means for a request; `saysWhere` adds
// whether it was waiting for the answer or reading its body (a client's
// own limit), a stream under its caller's limits says only that it ended.
Error ContextFailure(const std::string& prefix, const Error& ctxErr, bool headersDone, bool saysWhere = true);

}  // namespace tessary::http::engine
