/*
 * Runs an HTTP request through libcurl and hands back the reply as a stream the caller pulls from.
 * Send() sets up the transfer and drives it until the response headers are in; from then on the
 * body moves only while read() is inside pump(), since no thread works in the background. The
 * callbacks store status, headers and body bytes in Impl. When the buffer is full onBody pauses
 * the transfer, and it resumes once read() has drained the buffer. URL helpers at the end resolve
 * references and compare origins.
 */
#include "image/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/errno.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace tessary::image {
namespace {

// The body is held back from the consumer in at most this much memory; past
// it the transfer pauses until read() catches up.
constexpr size_t kMaxBuffered = 2u << 20;
constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves nothing for this long is cut (and retried by callers).
constexpr long kStallSeconds = 120;

void globalInit() {
  // Global initialisation may not be thread-safe in libcurl, so concurrent first calls of Send()
  // must wait for a single one to finish it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalFold(std::string_view a, std::string_view b) {
  // The casts are needed because tolower() is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "GET" becomes "Get", the first word of the error prefix.
std::string methodWord(const std::string& m) {
  std::string w = strings::ToLower(m);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

}  // namespace

std::string URLForDisplay(const std::string& url) {
  // The query goes first, as it can carry signatures or tokens and the result ends up in error
  // texts. Without a '?' find() gives npos and the whole URL is kept.
  return http::RedactURL(url.substr(0, url.find('?')));
}

// The state of one transfer. curl holds raw pointers to this object and into it, so it must stay
// at one address until the handles are gone; moving the unique_ptr that owns it does not change
// that. Nothing is locked, so only one thread at a time may use it.
struct HttpResponse::Impl {
  explicit Impl(Ctx c) : ctx(std::move(c)) {}
  Ctx ctx;
  std::optional<Ctx> boundTo;
  std::string prefix;  // `Get "<url>": `
  std::string target;  // what was dialled, for connection errors
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  std::string body;  // request body, kept alive for the transfer
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headersDone = false;
  // Unread body bytes start at bufferPos. Advancing it avoids moving the rest of the buffer at
  // each read.
  std::string buffer;
  size_t bufferPos = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Set by pump() when the transfer ends badly, and reported by read() only after the buffer is
  // empty.
  Error failed;

  ~Impl() {
    // The easy handle must leave the multi handle before either is destroyed. The header list goes
    // last, because curl uses it without copying.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
  }

  size_t buffered() const { return buffer.size() - bufferPos; }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Impl*>(user);
    size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (strings::HasPrefix(line, "HTTP/")) {
      // A new status line begins a new response, so the headers of an interim 1xx reply are
      // dropped.
      x->headers.clear();
      auto sp = line.find(' ');
      // Takes the three characters after the first blank: "HTTP/1.1 404 Not Found" and "HTTP/2
      // 404" both give 404.
      x->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    if (line.empty()) {
      // An empty line closes a header block. After an interim status below 200 the wait in Send()
      // goes on.
      if (x->status >= 200) x->headersDone = true;
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      x->headers.emplace_back(strings::TrimSpace(line.substr(0, colon)), strings::TrimSpace(line.substr(colon + 1)));
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Impl*>(user);
    size_t len = size * count;
    // Tested before appending, so the buffer can pass the limit by one chunk: at one byte under 2
    // MiB a whole chunk is still accepted.
    if (x->buffered() >= kMaxBuffered) {
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once unpaused
    }
    // Starts over once everything has been read; otherwise the buffer would grow to the size of
    // the whole body.
    if (x->bufferPos > 0 && x->bufferPos == x->buffer.size()) {
      x->buffer.clear();
      x->bufferPos = 0;
    }
    x->buffer.append(data, len);
    return len;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which transferError() turns
    // back into the context's own error.
    return static_cast<Impl*>(user)->ended() ? 1 : 0;
  }

  bool ended() const { return ctx.done() || (boundTo && boundTo->done()); }
  Error endedError() const {
    // If both contexts have ended, the error of ctx is the one reported.
    Error err = ctx.err();
    if (!err && boundTo) err = boundTo->err();
    return err;
  }

  Error transferError(CURLcode rc) const {
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // transient marks failures that a new attempt may get past, such as timeouts and dropped
    // connections. Failed name lookups and refused connections are not marked.
    auto typed = [&](bool transient, const std::string& text) {
      return Error::Typed(TransferError{transient}, prefix + text);
    };
    switch (rc) {
      case CURLE_ABORTED_BY_CALLBACK:
        // The context's error is kept as the cause, so callers can tell a cancelled transfer from
        // a network failure.
        if (auto err = endedError()) return Error::WithCause(prefix + err.message(), err);
        return typed(false, detail);
      case CURLE_OPERATION_TIMEDOUT:
        return typed(true, "timeout: " + detail);
      case CURLE_COULDNT_RESOLVE_HOST:
        return typed(false, "dial tcp: lookup " + target + ": no such host");
      case CURLE_COULDNT_CONNECT:
        if (osErrno != 0) return typed(false, "dial " + target + ": connect: " + ErrnoText(static_cast<int>(osErrno)));
        return typed(false, "dial " + target + ": " + detail);
      case CURLE_PARTIAL_FILE:
        return typed(true, "unexpected EOF");
      case CURLE_GOT_NOTHING:
        return typed(true, "EOF");
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        if (osErrno == ECONNRESET) return typed(true, "read: connection reset by peer");
        return typed(true, detail);
      default:
        return typed(false, detail);
    }
  }

  // Drives the transfer until `until()` holds or it ends.
  template <class Until>
  Status pump(Until until) {
    // The condition is tested before the contexts, so data already at hand counts as success even
    // if a context has just ended.
    while (!until() && !finished) {
      if (auto err = endedError()) return Fail(Error::WithCause(prefix + err.message(), err));
      int running = 0;
      if (auto mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
        return Fail(Error::New(prefix + curl_multi_strerror(mc)));
      int queued = 0;
      // The multi handle holds a single easy handle, so a DONE message can only be about this
      // transfer.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (until() || finished) break;
      if (paused) {
        // The consumer is behind; it unpauses from read().
        if (buffered() > 0) break;
        // Cleared before the call, because curl_easy_pause() may deliver the held data at once
        // through onBody, which can set the flag again. Clearing it afterwards would lose that
        // pause.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      // Waits for socket activity, but at most 100 ms, so that an ended context is noticed soon
      // even on an idle connection.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    if (finished && result != CURLE_OK && !(until() && result == CURLE_WRITE_ERROR)) {
      // Recorded and not returned, since bytes received before the failure may still be in the
      // buffer and read() hands those out first.
      if (!failed) failed = transferError(result);
    }
    return {};
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting Impl needs its complete type. Destroying a response before its end
// abandons the transfer.
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return impl_->status; }

std::string HttpResponse::header(std::string_view name) const {
  // The first match wins. An absent header and an empty one both give "".
  for (const auto& [n, v] : impl_->headers)
    if (equalFold(n, name)) return v;
  return "";
}

std::vector<std::string> HttpResponse::headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : impl_->headers)
    if (equalFold(n, name)) out.push_back(v);
  return out;
}

Expected<size_t> HttpResponse::read(char* buf, size_t n) {
  Impl& x = *impl_;
  // The network is used only when nothing is buffered, so bytes at hand are returned without
  // waiting for more, often fewer than n.
  if (x.buffered() == 0 && !x.finished) {
    if (x.paused) {
      x.paused = false;
      curl_easy_pause(x.easy, CURLPAUSE_CONT);
    }
    TRY_STATUS(x.pump([&] { return x.buffered() > 0; }));
  }
  if (x.buffered() > 0) {
    size_t k = std::min(n, x.buffered());
    std::memcpy(buf, x.buffer.data() + x.bufferPos, k);
    x.bufferPos += k;
    return k;
  }
  if (x.failed) return Fail(x.failed);
  return 0;
}

Expected<std::string> HttpResponse::readAll(size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    TRY_ASSIGN(size_t n, read(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before appending: a body of exactly limit bytes passes, and one byte more fails the
    // call.
    if (out.size() + n > limit)
      return Fail(impl_->prefix + "response body larger than " + std::to_string(limit) + " bytes");
    out.append(buf, n);
  }
}

// Returns as soon as the headers are in, with the body still to be read. An HTTP error such as 404
// is a success here, so callers must look at status().
Expected<std::unique_ptr<HttpResponse>> Send(const Ctx& ctx, const HttpRequest& req) {
  globalInit();
  auto x = std::make_unique<HttpResponse::Impl>(ctx);
  if (req.boundTo) x->boundTo = *req.boundTo;
  x->prefix = methodWord(req.method) + " \"" + URLForDisplay(req.url) + "\": ";
  auto parsed = http::ParseURL(req.url);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), x->prefix.substr(0, x->prefix.size() - 2)));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Fail(x->prefix + "unsupported protocol scheme \"" + parsed->scheme + "\"");
  x->target = req.unixSocket.empty()
                  ? "tcp " + parsed->hostname + ":" + (parsed->port.empty() ? (parsed->scheme == "https" ? "443" : "80") : parsed->port)
                  : "unix " + req.unixSocket;
  x->easy = curl_easy_init();
  x->multi = curl_multi_init();
  if (!x->easy || !x->multi) return Fail(x->prefix + "failed to initialise the HTTP transfer");
  CURL* h = x->easy;
  // curl does not copy the data given as CURLOPT_POSTFIELDS, so the body has to live in Impl and
  // not in the caller's request.
  x->body = req.body;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which do not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirect replies come back as they are; a caller that follows them can use ResolveURL() and
  // SameOrigin() below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x->errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, x.get());
  // The progress callback runs only with this switched off, and cancellation inside curl depends
  // on that callback.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpResponse::Impl::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, x.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Less than 1 byte per second over 120 seconds ends in CURLE_OPERATION_TIMEDOUT, a transient
  // failure. No limit on the total time is set, so a large body may take as long as it keeps
  // moving.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tessary");
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  // Comes after the environment's value, so that the request's own CA file replaces it. A
  // directory from SSL_CERT_DIR stays in effect.
  if (!req.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  if (!req.certFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, req.certFile.c_str());
  if (!req.keyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, req.keyFile.c_str());
  std::string proxy = req.unixSocket.empty() ? http::ProxyFromEnvironment(req.url) : "";
  // Set even when empty: an empty string turns proxies off, whereas an unset option would let curl
  // consult the proxy variables itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (!req.unixSocket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS already implies POST. Other methods keep its body handling and change only the
    // word sent in the request.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, x->body.data());
    // With an explicit size the body may contain NUL bytes or be empty.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->body.size()));
  }
  bool hasAccept = false;
  for (const auto& [name, value] : req.headers) {
    hasAccept = hasAccept || equalFold(name, "Accept");
    x->headerList = curl_slist_append(x->headerList, (name + ": " + value).c_str());
  }
  // A name with nothing after the colon removes the header curl would add itself: here the default
  // Accept, and below the Expect that can make an upload wait for a 100 reply.
  if (!hasAccept) x->headerList = curl_slist_append(x->headerList, "Accept:");
  x->headerList = curl_slist_append(x->headerList, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, x->headerList);
  curl_multi_add_handle(x->multi, h);

  HttpResponse::Impl& ref = *x;
  TRY_STATUS(ref.pump([&] { return ref.headersDone; }));
  // pump() also returns without error when the transfer ended before the headers were complete, so
  // the outcome has to be looked at here.
  if (!ref.headersDone) {
    if (ref.failed) return Fail(ref.failed);
    return Fail(Error::Typed(TransferError{true}, ref.prefix + "malformed HTTP response"));
  }
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(x)));
}

}  // namespace tessary::image

namespace tessary::image {

Expected<std::string> ResolveURL(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return Fail("out of memory");
  std::string out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, ref.c_str(), 0);
  char* s = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &s, 0);
  if (rc == CURLUE_OK) out = s;
  // The string belongs to curl and has been copied by now. On failure it is still null, which
  // curl_free() accepts.
  curl_free(s);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail(std::string("invalid URL \"") + URLForDisplay(ref) + "\": " + curl_url_strerror(rc));
  return out;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  auto x = http::ParseURL(a), y = http::ParseURL(b);
  // A URL that cannot be parsed has no origin to compare, so it counts as different, even from
  // itself.
  if (!x || !y) return false;
  auto port = [](const http::URL& u) { return !u.port.empty() ? u.port : (u.scheme == "https" ? "443" : "80"); };
  return x->scheme == y->scheme && strings::ToLower(x->hostname) == strings::ToLower(y->hostname) && port(*x) == port(*y);
}

}  // namespace tessary::image
