/*
 * Runs single HTTP transfers on libcurl and turns their answers and failures into the program's
 * own Response and Error values. Lane::start checks a Hop, sets up an easy handle for it and adds
 * it to the lane's multi handle; pump then drives libcurl, whose callbacks fill in the Transfer
 * that both sides share. The header callback decides whether a body is buffered for a reader,
 * handed to a writer, dropped or cut off. When a transfer is finished, succeeded() and failure()
 * interpret its result. The caller must then call finish while the Transfer still exists, because
 * the lane and the handle hold plain pointers to it.
 */
#include "platform/http_engine.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/duration.h"
#include "platform/environment.h"
#include "platform/errno.h"
#include "platform/strings.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::http::engine {
namespace {

// A pull stream's body is held back from the consumer in at most this much
// memory; past it the transfer pauses until read() catches up.
constexpr size_t kMaxBuffered = 2u << 20;
// Applies only to hops with streamLimits. These constants are long because curl_easy_setopt is
// variadic and reads these options as long.
constexpr long kStreamConnectSeconds = 30;
// A stream that moves nothing for this long is cut (and retried by callers).
constexpr long kStreamStallSeconds = 120;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sockets closed on exec: connections kept between requests must not leak
// into the programs a run starts (tar, cosign).
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is given to socket() itself, so there is no moment in which another thread could
  // start a program that inherits the descriptor.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Upper-cases the first letter and each letter after a dash and lower-cases the rest:
// "content-length" becomes "Content-Length", "ETag" becomes "Etag". onHeader and smallDeclaredBody
// compare names exactly and rely on this form, since HTTP/2 servers send names in lower case.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Other 3xx codes, such as 304, are ordinary answers here.
bool isFollowedRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// A Content-Length of at most 64 KiB.
bool smallDeclaredBody(const Response& resp) {
  for (const auto& h : resp.headers) {
    if (h.name != "Content-Length") continue;
    // Five digits at most keep std::stoul from overflowing. "65536" passes both tests, "65537"
    // fails the next one, and "000012" is refused for its length alone.
    if (h.value.empty() || h.value.size() > 5 || h.value.find_first_not_of("0123456789") != std::string::npos)
      return false;
    return std::stoul(h.value) <= 64u * 1024;
  }
  // With no declared length, as in a chunked answer, the body counts as not small.
  return false;
}

// The status line and headers of every answer of a transfer arrive here
// (interim 1xx answers and, with CONNECT headers suppressed, never a proxy's
// "200 Connection established"); the last one is the answer.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  // libcurl passes one header line per call. Returning anything but len makes it end the transfer
  // with CURLE_WRITE_ERROR, which succeeded() accepts only when stoppedOnPurpose is set.
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * count;
  if (t->headersDone) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (strings::HasPrefix(line, "HTTP/")) {
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
    t->resp.headers.clear();
    // Each status line starts a new answer, so headers collected from an interim 1xx answer must
    // not mix with those of the final one.
    t->location.clear();
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    // For "HTTP/2 404" there is no second space, so sp2 is npos, code takes the whole rest, "404",
    // and the reason comes from StatusText, giving "404 Not Found". A code without a known reason
    // is shown as the bare number.
    std::string code(rest.substr(0, sp2));
    t->resp.statusCode = std::atoi(code.c_str());
    std::string reason = sp2 == std::string_view::npos ? "" : strings::TrimSpace(rest.substr(sp2 + 1));
    if (reason.empty()) reason = http::StatusText(t->resp.statusCode);
    t->resp.status = reason.empty() ? code : code + " " + reason;
    return len;
  }
  // The blank line closes a header block. For an interim answer headersDone stays false, so the
  // next status line is still parsed rather than taken for a trailer.
  if (line.empty()) {
    if (t->resp.statusCode >= 100 && t->resp.statusCode < 200) return len;  // interim answer
    t->headersDone = true;
    // A pull stream hands every final answer to its reader, whatever the status, so neither the
    // redirect rule nor the chooser applies.
    if (t->mode == BodyMode::Pull) return len;
    if (t->stopAtRedirect && isFollowedRedirect(t->resp.statusCode) && !t->location.empty()) {
      // The redirect's body is of no interest: a small one is read and
      // dropped, which keeps the connection for the next hop.
      t->redirecting = true;
      // The writer is still unset here, so onBody drops what arrives.
      if (smallDeclaredBody(t->resp)) return len;
      t->stoppedOnPurpose = true;
      return 0;
    }
    // The chooser runs once, with the final status and all headers known; an empty writer from it
    // means the body is unwanted.
    if (t->chooser && *t->chooser) t->writer = (*t->chooser)(t->resp);
    // An unwanted body is read and dropped when it is declared small (a 404's
    // few bytes), which keeps the connection for the next request; any other
    // is not waited for.
    if (!t->writer && !smallDeclaredBody(t->resp)) {
      t->stoppedOnPurpose = true;
      return 0;
    }
    return len;
  }
  // An indented line continues the previous header's value. It is joined with one space: "a"
  // followed by "  b" gives "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !t->resp.headers.empty()) {
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    t->resp.headers.back().value += " " + strings::TrimSpace(line);
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    return len;
  }
  auto colon = line.find(':');
  // A line without a colon is skipped rather than failing the transfer.
  if (colon == std::string_view::npos) return len;
  Header h{canonicalHeaderName(strings::TrimSpace(line.substr(0, colon))), strings::TrimSpace(line.substr(colon + 1))};
  // The first Location wins if the header is repeated.
  if (h.name == "Location" && t->location.empty()) t->location = h.value;
  t->resp.headers.push_back(std::move(h));
  return len;
}

// Takes one chunk of body. In pull mode it queues the chunk for StreamResponse::read; in push mode
// it passes it to the writer or drops it.
size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * count;
  if (t->mode == BodyMode::Pull) {
    if (t->buffered() >= kMaxBuffered) {
      // The pause applies to the whole chunk: none of it is taken now, and libcurl keeps it to
      // hand over again. The flag tells resume() and pump() that the handle has to be continued.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once resumed
    }
    // Everything was read, so the buffer starts again from the front instead of growing behind the
    // consumed bytes.
    if (t->bufferPos > 0 && t->bufferPos == t->buffer.size()) {
      t->buffer.clear();
      t->bufferPos = 0;
    }
    t->buffer.append(data, len);
    return len;
  }
  if (!t->writer) return len;
  if (auto written = t->writer(std::string_view(data, len)); !written) {
    // libcurl will report only a write error, so the writer's own error is kept for failure() to
    // return.
    t->writerError = written.error();
    return 0;
  }
  return len;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, the same result pump()
  // sets when it finds the contexts ended.
  return static_cast<Transfer*>(userdata)->ended() ? 1 : 0;
}

std::string defaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

std::string hostPort(const URL& u) {
  // A hostname with a colon is an IPv6 literal and needs brackets, or its last group could not be
  // told from the port.
  bool v6 = u.hostname.find(':') != std::string::npos;
  return (v6 ? "[" + u.hostname + "]" : u.hostname) + ":" + (u.port.empty() ? defaultPort(u.scheme) : u.port);
}

// The hop's body is sent only for methods other than GET and HEAD.
void setMethodAndBody(CURL* h, Transfer& t, const Hop& hop) {
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    // CURLOPT_POSTFIELDS keeps the pointer without copying, so the body must live in the Transfer
    // and stay unchanged until the handle is off the lane. The explicit size lets it hold NUL
    // bytes.
    t.bodyCopy = hop.body;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.bodyCopy.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.bodyCopy.data());
  }
}

// The hop's headers in their order, libcurl's own defaults ("Accept: */*",
// "Expect: 100-continue") left out.
void setHeaders(CURL* h, Transfer& t, const Hop& hop) {
  bool hasAccept = false, hasAgent = false;
  for (const auto& hd : hop.headers) {
    hasAccept = hasAccept || EqualFold(hd.name, "Accept");
    hasAgent = hasAgent || EqualFold(hd.name, "User-Agent");
    // libcurl takes "Name:" with nothing after it as an order to remove the header; "Name;" is its
    // form for sending one with an empty value. The "Accept:" and "Expect:" lines below use the
    // removing form.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    t.headerList = curl_slist_append(t.headerList, line.c_str());
  }
  if (!hasAccept) t.headerList = curl_slist_append(t.headerList, "Accept:");
  t.headerList = curl_slist_append(t.headerList, "Expect:");
  // libcurl does not copy the list either; the Transfer owns it and frees it in its destructor.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headerList);
  if (!hasAgent) curl_easy_setopt(h, CURLOPT_USERAGENT, "tessary");
  if (hop.basicAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, hop.basicAuth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, hop.basicAuth->second.c_str());
  }
}

// The CA files and directories: the hop's own, else the environment's, for
// the server and for an HTTPS proxy alike.
void setAuthorities(CURL* h, const Hop& hop) {
  std::string caFile = hop.caFile.empty() ? environment::Get("SSL_CERT_FILE") : hop.caFile;
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  // The directory comes from the environment alone, so it applies even beside a hop's own caFile.
  if (std::string caDir = environment::Get("SSL_CERT_DIR"); !caDir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir.c_str());
  }
  if (!hop.certFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, hop.certFile.c_str());
  if (!hop.keyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, hop.keyFile.c_str());
}

// Holds at most one lane per thread and is empty while that lane is in use. Being thread-local it
// needs no lock, and the lane is destroyed when the thread ends.
thread_local std::unique_ptr<Lane> tlsIdleLane;

}  // namespace

// ---- small shared helpers ------------------------------------------------------

}  // namespace tessary::http::engine

// Supplies the reason when a status line carries none, as in HTTP/2. An unlisted code gives an
// empty string.
std::string tessary::http::StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace tessary::http::engine {

// Leaves scheme and authority untouched and escapes from the first "/", "?" or "#" after them, so
// "/a b" becomes "/a%20b" (0x20 gives the digits 2 and 0). A "%" is not in the set, so existing
// escapes are not escaped twice.
std::string EscapeForWire(const std::string& url) {
  auto sep = url.find("://");
  size_t start = sep == std::string::npos ? 0 : url.find_first_of("/?#", sep + 3);
  if (start == std::string::npos) return url;
  std::string out = url.substr(0, start);
  for (size_t i = start; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    // The range tests come first and catch NUL, which strchr would otherwise match at the string's
    // terminator.
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c)) {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ValidHeaderField(std::string_view s) {
  // The length 3 is given explicitly because a plain C string would end before the NUL. start()
  // relies on this check to keep a value from adding header lines of its own.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first, as std::equal here reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string MethodWord(const std::string& method) {
  std::string w = strings::ToLower(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

Error TransportFailure(const std::string& prefix, TransportError::Kind kind, const std::string& detail, bool transient,
                       Error cause) {
  return Error::Typed(TransportError{kind, transient}, prefix + detail, std::move(cause));
}

Error ContextFailure(const std::string& prefix, const Error& ctxErr, bool headersDone, bool saysWhere) {
  // Any context error other than a cancellation is reported as a timeout. Both are marked not
  // transient, since the caller's own limit ended the request.
  if (ctxErr && ctxErr.is(Canceled()))
    return TransportFailure(prefix, TransportError::Kind::Canceled, "context canceled", false, Canceled());
  std::string where = !saysWhere ? "" : headersDone ? " (timeout exceeded while reading body)"
                                                    : " (timeout exceeded while awaiting headers)";
  return TransportFailure(prefix, TransportError::Kind::Timeout, "context deadline exceeded" + where, false,
                          DeadlineExceeded());
}

// ---- hops and transfers --------------------------------------------------------

std::string Hop::displayURL() const { return hideQuery ? URLWithoutQuery(url) : RedactURL(url); }

std::string Hop::label() const { return MethodWord(method) + " \"" + displayURL() + "\""; }

Transfer::~Transfer() { curl_slist_free_all(headerList); }

// The transfer's own context is asked first, then the one it is bound to; either may be null, and
// an empty Error means neither has ended.
Error Transfer::endedError() const {
  if (ctx)
    if (Error err = ctx->err()) return err;
  if (boundTo) return boundTo->err();
  return {};
}

// Turns the libcurl result into an error; call it only when succeeded() is false. A true last
// argument to TransportFailure marks the failure as transient.
Error Transfer::failure(const std::string& pre) const {
  using K = TransportError::Kind;
  // Comes first because the libcurl result is then only the consequence of the writer's refusal.
  if (writerError) return writerError;
  std::string viaProxy = proxy.empty() ? "" : "proxyconnect tcp: ";
  // The error buffer has the specific message when libcurl wrote one; the generic text for the
  // code is the fallback.
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  switch (result) {
    case CURLE_ABORTED_BY_CALLBACK:
      if (Error err = endedError()) return ContextFailure(pre, err, headersDone, !streamLimits);
      return TransportFailure(pre, K::Other, detail);
    case CURLE_OPERATION_TIMEDOUT: {
      // The context's time left is the transfer's limit; past that, only a
      // stream's own connection limit or stall cut can have ended it.
      auto left = ctx ? ctx->remaining() : std::nullopt;
      // A hop without streamLimits has no other limit set here. For a stream, 30 ms left on the
      // context counts as the context's limit, while 5 s left means the connection limit or stall
      // cut fired.
      bool contextLimit = ended() || !streamLimits || (left && *left <= std::chrono::milliseconds(50));
      // libcurl's timer can fire just before the context itself reports its end, so
      // DeadlineExceeded fills in when ended() is still false.
      if (contextLimit) return ContextFailure(pre, ended() ? endedError() : DeadlineExceeded(), headersDone, !streamLimits);
      if (!connected) return TransportFailure(pre, K::Timeout, "dial " + dialTarget + ": i/o timeout", true);
      return TransportFailure(pre, K::Timeout,
                              "read: i/o timeout (nothing received for " +
                                  FormatDuration(std::chrono::seconds(kStreamStallSeconds)) + ")",
                              true);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportFailure(pre, K::DNS, "dial tcp: lookup " + hostname + ": no such host");
    case CURLE_COULDNT_RESOLVE_PROXY: {
      auto p = ParseURL(proxy);
      return TransportFailure(pre, K::DNS, viaProxy + "dial tcp: lookup " + (p ? p->hostname : proxy) + ": no such host");
    }
    case CURLE_COULDNT_CONNECT: {
      std::string dialled = dialTarget;
      // With a proxy the socket goes to the proxy, so its host and port are named instead of the
      // target's.
      if (!proxy.empty())
        if (auto p = ParseURL(proxy)) dialled = "tcp " + hostPort(*p);
      if (osErrno == ECONNREFUSED)
        return TransportFailure(pre, K::Refused, viaProxy + "dial " + dialled + ": connect: connection refused");
      if (osErrno != 0)
        return TransportFailure(pre, K::Other, viaProxy + "dial " + dialled + ": connect: " + ErrnoText(static_cast<int>(osErrno)));
      return TransportFailure(pre, K::Other, viaProxy + "dial " + dialled + ": " + detail);
    }
    // Certificate and handshake failures are not marked transient.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportFailure(pre, K::TLS, "tls: " + detail);
    case CURLE_GOT_NOTHING:
      return TransportFailure(pre, K::Other, "EOF", true);
    case CURLE_PARTIAL_FILE:
      return TransportFailure(pre, K::Other, "unexpected EOF", true);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno == ECONNRESET) return TransportFailure(pre, K::Other, "read: connection reset by peer", true);
      return TransportFailure(pre, K::Other, detail, true);
    default:
      return TransportFailure(pre, K::Other, detail);
  }
}

// ---- lanes ---------------------------------------------------------------------

std::unique_ptr<Lane> Lane::Take() {
  // Moving out empties the slot, so a second Take on this thread before the Return gets a lane of
  // its own.
  if (tlsIdleLane) return std::move(tlsIdleLane);
  return std::make_unique<Lane>();
}

void Lane::Return(std::unique_ptr<Lane> lane) {
  // A lane that is not kept is destroyed on return, along with its connections.
  if (lane && lane->usable() && lane->active_.empty() && !tlsIdleLane) tlsIdleLane = std::move(lane);
}

// libcurl's global set-up is not thread-safe on its own: done once, before any handle.
Lane::Lane() : multi_((globalInit(), curl_multi_init())) {}

Lane::~Lane() {
  // Handles must leave the multi handle before either is cleaned up. Transfers still listed must
  // be alive here, and clearing easy turns a later finish() into a no-op.
  for (Transfer* t : active_) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  for (CURL* h : idle_) curl_easy_cleanup(h);
  if (multi_) curl_multi_cleanup(multi_);
}

// Expects t.mode, t.ctx and the other driver fields to be set already. Use a fresh Transfer for
// each start: the received state and headerList are not cleared here. On failure t.easy is null
// and t is not on the lane.
Status Lane::start(Transfer& t, const Hop& hop, const Ctx& ctx) {
  t.prefix = hop.prefix();
  t.streamLimits = hop.streamLimits;
  auto target = ParseURL(hop.url);
  if (!target) return Fail(Error::Wrap(target.error(), hop.label()));
  if (target->scheme != "http" && target->scheme != "https")
    return Fail(t.prefix + "unsupported protocol scheme \"" + target->scheme + "\"");
  if (target->hostname.empty() && hop.unixSocket.empty()) return Fail(t.prefix + "no Host in request URL");
  for (const auto& h : hop.headers) {
    if (h.name.empty() || !ValidHeaderField(h.name) || h.name.find(':') != std::string::npos)
      return Fail(t.prefix + "invalid header field name \"" + h.name + "\"");
    if (!ValidHeaderField(h.value)) return Fail(t.prefix + "invalid header field value for \"" + h.name + "\"");
  }
  if (auto err = ctx.err()) return Fail(ContextFailure(t.prefix, err, false, !hop.streamLimits));
  if (!multi_) return Fail(t.prefix + "failed to initialise the HTTP transfer");

  CURL* h = nullptr;
  if (!idle_.empty()) {
    h = idle_.back();
    idle_.pop_back();
    // Reset drops the previous transfer's options, which still point into a Transfer that may be
    // gone, but keeps the handle for reuse.
    curl_easy_reset(h);
  } else {
    h = curl_easy_init();
  }
  if (!h) return Fail(t.prefix + "failed to initialise the HTTP transfer");
  t.easy = h;
  t.hostname = target->hostname;
  t.dialTarget = hop.unixSocket.empty() ? "tcp " + hostPort(*target) : "unix " + hop.unixSocket;
  // A unix socket is dialled directly, never through a proxy.
  t.proxy = hop.unixSocket.empty() ? ProxyFromEnvironment(hop.url) : "";

  // A local is enough, as libcurl copies string options. Error texts keep using the unescaped
  // hop.url.
  const std::string wireURL = EscapeForWire(hop.url);
  // pump() finds the Transfer of a completed handle through this pointer.
  curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(&t));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_URL, wireURL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is left to the caller, which finds the target in t.location.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // The progress callback, and with it the check for ended contexts, runs only when progress is
  // switched on.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  setAuthorities(h, hop);
  // Always explicit: "" keeps libcurl from applying its own reading of the
  // environment, which differs from the usual rules (loopback, HTTP_PROXY).
  curl_easy_setopt(h, CURLOPT_PROXY, t.proxy.c_str());
  // A proxy's "200 Connection established" is no answer of the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!hop.unixSocket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, hop.unixSocket.c_str());
  if (hop.streamLimits) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kStreamConnectSeconds);
    // Fewer than 1 byte per second on average for kStreamStallSeconds ends the stream with
    // CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStreamStallSeconds);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  }
  // A pushed body runs under its context's time left as libcurl's own
  // limit; a stream is ended by its contexts themselves, so that a caller
  // sees them ended when the stream fails.
  auto left = hop.streamLimits ? std::nullopt : ctx.remaining();
  if (left) {
    // Rounded up so that a rest below a millisecond becomes 1; 0 would mean no limit at all to
    // libcurl. A deadline already passed is refused below.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    if (ms <= 0) {
      idle_.push_back(h);
      t.easy = nullptr;
      return Fail(ContextFailure(t.prefix, DeadlineExceeded(), false, !hop.streamLimits));
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  setMethodAndBody(h, t, hop);
  setHeaders(h, t, hop);

  if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
    curl_easy_cleanup(h);
    t.easy = nullptr;
    return Fail(t.prefix + "failed to start the HTTP transfer");
  }
  active_.push_back(&t);
  return {};
}

void Lane::finish(Transfer& t) {
  // Makes a second call, or one after a failed start(), harmless to the lane's lists.
  if (!t.easy) return;
  curl_multi_remove_handle(multi_, t.easy);
  std::erase(active_, &t);
  idle_.push_back(t.easy);
  t.easy = nullptr;
}

void Lane::resume(Transfer& t) {
  if (t.paused && t.easy) {
    // Cleared before the call because libcurl may deliver the held chunk from inside
    // curl_easy_pause, and onBody may then pause again.
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
}

// Success means only that driving stopped, not that until() holds, so callers check the Transfer
// afterwards. It drives every transfer on the lane, not just the one the caller waits for.
Status Lane::pump(const std::function<bool()>& until) {
  for (;;) {
    if (until()) return {};
    bool running = false;
    for (Transfer* t : active_) {
      if (t->finished) continue;
      if (t->ended()) {
        // Ended from outside while libcurl waited: the transfer stops here.
        t->finished = true;
        t->result = CURLE_ABORTED_BY_CALLBACK;
        continue;
      }
      running = true;
    }
    if (!running || until()) return {};
    int stillRunning = 0;
    // A failure here concerns the whole multi handle, so it is returned directly instead of being
    // stored in a Transfer.
    if (auto mc = curl_multi_perform(multi_, &stillRunning); mc != CURLM_OK)
      return Fail(std::string("HTTP transfer: ") + curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* t = static_cast<Transfer*>(priv);
      if (!t) continue;
      t->finished = true;
      t->result = msg->data.result;
      // Read now, while the handle still belongs to this transfer; failure() needs these values
      // later, when finish() may have passed the handle on.
      curl_easy_getinfo(msg->easy_handle, CURLINFO_OS_ERRNO, &t->osErrno);
      double connectTime = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_CONNECT_TIME, &connectTime);
      t->connected = connectTime > 0;
    }
    if (until()) return {};
    bool waitForNetwork = false;
    for (Transfer* t : active_) {
      if (t->finished) continue;
      if (t->paused) {
        // A consumer behind on its stream resumes it from read().
        if (t->buffered() > 0) continue;
        resume(*t);
      }
      waitForNetwork = true;
    }
    // The remaining transfers are finished or wait for their reader, so polling could not make
    // progress.
    if (!waitForNetwork) return {};
    // The wait is capped at 100 ms so that an ended context is noticed by the next round even on a
    // silent connection; wake() cuts it short.
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }
}

}  // namespace tessary::http::engine
