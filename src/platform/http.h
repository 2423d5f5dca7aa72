#pragma once
// The one HTTP stack of tessary, over libcurl. Every transfer is set up in
// one place (protocols, close-on-exec sockets, the environment's proxy and
// CA settings, TLS peers always verified, the time left of its context) and
// its failures read like the usual HTTP stacks' ("no such host",
// "connection refused", "context deadline exceeded (timeout ...)") with a
// TransportError payload. Two drivers share it: Client, which hands whole
// bodies to a writer and follows redirects itself (at most 10) so that
// credentials never leave the origin they were given for, and may have many
// requests in flight from one thread (DoAll); and OpenStream
// (platform/http_stream.h), whose body the caller pulls.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"

namespace tessary::http {

// ---- URLs ------------------------------------------------------------------

// A parsed absolute or relative URL. `host` keeps the port as written
// ("example.com:8080", "[::1]:80"); `path` is percent-decoded.
struct URL {
  std::string scheme;  // as written, e.g. "https"
  std::string user;
  std::string password;
  bool hasPassword = false;
  std::string host;      // hostname[:port]
  std::string hostname;  // without port and brackets
  std::string port;      // empty when none was written
  std::string path;      // decoded
  std::string rawQuery;
  std::string fragment;

  // scheme://host with the scheme lower-cased.
  std::string origin() const;
};

// Parses `text`; fails with `parse "<text>": <reason>` (the password of the
// text, if any, masked).
Expected<URL> ParseURL(const std::string& text);

// Escapes `s` as one path segment: letters, digits and -_.~$&+:=@ stay, every
// other byte becomes %XX (upper-case hex), "/" included.
std::string PathEscape(std::string_view s);

// `text` with the password of its user information, and the values of its
// secret-looking query parameters (a pre-signed link's signature, a token),
// replaced by "xxxxx".
std::string RedactURL(const std::string& text);

// `url` without its query string and with its password masked, for texts
// about URLs whose queries may carry secrets (signed redirects).
std::string URLWithoutQuery(const std::string& url);

// `ref` (absolute or relative, as a Location header gives it) resolved
// against `base`; fails with `invalid URL "<ref without query>": <reason>`.
Expected<std::string> ResolveReference(const std::string& base, const std::string& ref);

// True when both URLs parse and have the same scheme, host and port.
bool SameOrigin(const std::string& a, const std::string& b);
bool SameOrigin(const URL& a, const URL& b);

// The proxy URL that the environment selects for `url`: HTTPS_PROXY /
// https_proxy for https, HTTP_PROXY / http_proxy for http, none for loopback
// hosts or hosts matched by NO_PROXY / no_proxy. Empty for a direct connection.
std::string ProxyFromEnvironment(const std::string& url);

// ---- Requests and responses ------------------------------------------------

struct Header {
  std::string name;
  std::string value;
};

// The reason phrase of a status code ("Not Found"), or "" for one without.
std::string StatusText(int code);

// Names of headers that carry credentials: dropped when a redirect leaves the
// request's origin, and masked in listings.
bool IsCredentialHeader(std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::optional<std::pair<std::string, std::string>> basicAuth;
  std::string body;

  // Replaces every header of that name (case-insensitive) with one value.
  void setHeader(const std::string& name, const std::string& value);
  // First value of the header, or "".
  std::string header(std::string_view name) const;
  void setBasicAuth(const std::string& user, const std::string& password) { basicAuth.emplace(user, password); }
};

// A request for `url`; fails with ParseURL's error when the URL does not parse.
Expected<Request> NewRequest(const std::string& method, const std::string& url);

struct Response {
  int statusCode = 0;
  std::string status;           // "404 Not Found"
  std::vector<Header> headers;  // canonical names ("Content-Type"), in arrival order
  std::string url;              // of the final request, after redirects
  std::string body;             // only filled by DoReadAll
  // Set when the body could not be received whole: a transport failure or
  // time limit while it streamed ("unexpected EOF" for a body cut short,
  // without the request's prefix), or the error of the body writer.
  Error bodyError;

  std::string header(std::string_view name) const;
};

// Receives the body of the final response in chunks; an error stops the transfer.
using BodyWriter = std::function<Status(std::string_view chunk)>;
// Called once with the status and headers of the final response; returns the
// writer for its body, or an empty function to leave the body unread.
using BodyChooser = std::function<BodyWriter(const Response&)>;

// The kind of a transport failure, for callers that map them to advice.
// Transient ones (a connection reset, a body cut short, a stalled transfer)
// are worth another try.
struct TransportError {
  enum class Kind { DNS, Refused, Timeout, Canceled, TLS, Other };
  Kind kind = Kind::Other;
  bool transient = false;
};

// Safe for concurrent use: every call makes its own transfer.
class Client {
public:
  // `timeout` bounds each call as a whole (connection, redirects, headers and
  // body); zero or less means no limit of its own.
  explicit Client(Duration timeout = Duration::zero());

  void setTimeout(Duration timeout) { timeoutNs_.store(timeout.count()); }
  Duration timeout() const { return Duration(timeoutNs_.load()); }

  // Sends `req` under `ctx` and the client's limit. Fails with
  // `<Method> "<url>": <cause>` when no final response arrived; a failure
  // while the body streams is the response's bodyError instead.
  Expected<Response> Do(const Ctx& ctx, const Request& req, const BodyChooser& chooseBody = {}) const;

  // Like Do, with the whole body in `body`; a body over `maxBodyBytes` is a bodyError.
  Expected<Response> DoReadAll(const Ctx& ctx, const Request& req, size_t maxBodyBytes = 64u << 20) const;

  // Sends every request at once from this thread (each over its own
  // connection or a kept one, redirects followed as Do does) and answers in
  // the requests' order, each as Do would have; `choosers` is empty or has
  // one entry per request.
  std::vector<Expected<Response>> DoAll(const Ctx& ctx, const std::vector<Request>& reqs,
                                        const std::vector<BodyChooser>& choosers = {}) const;

  static constexpr int kMaxRedirects = 10;

private:
  std::atomic<Duration::rep> timeoutNs_;
};

// Requests answered on a thread of their own, many in flight at once over
// kept connections, so that waiting for a distant server holds no thread of
// the caller's. Each request runs as Client::Do would (redirects, credentials
// kept to their origin, the client's time limit from when it starts); past
// `maxInFlight` requests wait their turn in submission order. The callbacks
// (the body chooser, its writer and `done`) run on that thread and must not
// block. Ending the client ends what is queued or in flight with "context
// canceled".
class AsyncClient {
public:
  using Done = std::function<void(Expected<Response>)>;

  AsyncClient(Duration timeout, size_t maxInFlight);
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  void Submit(const Ctx& ctx, Request req, BodyChooser chooser, Done done);
  size_t maxInFlight() const { return maxInFlight_; }

private:
  struct Loop;
  Duration timeout_;
  size_t maxInFlight_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace tessary::http
