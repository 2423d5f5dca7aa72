/*
 * Sends HTTP requests through libcurl and follows redirects itself, one transfer per hop.
 * Client::Do copies the request into a Hop, then for each hop parses the URL, picks a proxy, sets
 * up the thread's handle and runs it; libcurl calls onHeader, onBody and onProgress, which work on
 * that hop's Exchange. A redirect rewrites the Hop and loops, and anything else goes to
 * finalOutcome. Once the final hop's headers have arrived, a later failure is stored in bodyError
 * instead of failing the call. One context, with one deadline, covers the whole chain.
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/environment.h"
#include "platform/errno.h"
#include "platform/strings.h"

namespace tessary::http {
namespace {

// ---- URL helpers -------------------------------------------------------------

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

Error parseError(const std::string& text, const std::string& reason) {
  return Error::New("parse \"" + RedactURL(text) + "\": " + reason);
}

// Percent-decodes `s`; a "%" not followed by two hex digits is an error.
Expected<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside s: for "%4" i + 2 equals the size, 2, so it is refused, while
    // "%41" passes and becomes "A".
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2]))
      return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Bytes from 0x80 up pass so that UTF-8 names are accepted, and "%" passes because parseHost
// decodes escapes afterwards. The test for 0 is needed since strchr also finds the terminator of
// its list.
bool validHostByte(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  return c != 0 && std::strchr("-_.~!$&'()*+,;=:[]<>\"%", c) != nullptr;
}

// Splits "host[:port]" (brackets for IPv6) and checks it the way URL parsers do.
Error parseHost(const std::string& host, URL& u) {
  std::string name = host, port;
  bool hasPort = false;
  // Inside brackets the colons belong to the address, so the port is sought only after "]":
  // "[::1]:8080" gives name "::1" and port "8080".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return Error::New("missing ']' in host");
    name = host.substr(1, close - 1);
    std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error::New("invalid port \"" + rest + "\" after host");
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    hasPort = true;
  }
  // An empty port, as in "example.com:", passes this loop and later counts as the scheme's default
  // in effectivePort.
  if (hasPort) {
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return Error::New("invalid port \":" + port + "\" after host");
  }
  for (char c : name)
    if (!validHostByte(c)) return Error::New(std::string("invalid character \"") + c + "\" in host name");
  auto decoded = unescape(name);
  if (!decoded) return decoded.error();
  u.hostname = *decoded;
  u.port = port;
  u.host = host;
  return {};
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string effectivePort(const URL& u) { return u.port.empty() ? defaultPort(u.scheme) : u.port; }

// Decides in Do whether a hop may carry the caller's credentials. A default port equals the same
// port written out, but going from https to http on one host is already another origin.
bool sameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && strings::ToLower(a.hostname) == strings::ToLower(b.hostname) &&
         effectivePort(a) == effectivePort(b);
}

std::string hostPort(const URL& u) {
  bool v6 = u.hostname.find(':') != std::string::npos;
  return (v6 ? "[" + u.hostname + "]" : u.hostname) + ":" + effectivePort(u);
}

// Bytes that may not appear raw in a request line are percent-encoded after
// the authority (curl refuses them; the usual stacks escape them).
std::string escapeForWire(const std::string& url) {
  // Text without "://", such as a relative Location, is escaped from its first byte. With a scheme
  // the authority is left as it is, and a URL that ends with its authority comes back unchanged.
  auto sep = url.find("://");
  size_t start = sep == std::string::npos ? 0 : url.find_first_of("/?#", sep + 3);
  if (start == std::string::npos) return url;
  static const char* hex = "0123456789ABCDEF";
  std::string out = url.substr(0, start);
  for (size_t i = start; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    // "%" is not in the list, so existing escapes are not escaped twice: "/a b%20c" becomes
    // "/a%20b%20c".
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- proxy selection ---------------------------------------------------------

std::string envAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    // A variable set to the empty string counts as unset, so the next name is tried.
    if (std::string v = environment::Get(n); !v.empty()) return v;
  }
  return "";
}

struct IPAddr {
  int family = 0;
  unsigned char bytes[16] = {};
  int size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<IPAddr> parseIP(const std::string& s) {
  IPAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IPAddr& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, one, 16) == 0;
}

// The caller has made sure that cidr contains "/". An unreadable network, a prefix length out of
// range or another address family is simply no match.
bool inNetwork(const IPAddr& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  char* end = nullptr;
  long bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);
  if (*end || bits < 0 || bits > net->size() * 8) return false;
  for (int i = 0; i < net->size() && bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((ip.bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY / no_proxy exempts the host, with the rules curl and the
// Go and Python stacks share: "*", exact IPs, CIDR ranges, domains that match
// themselves and their subdomains (".example.com" only subdomains), optional ports.
bool exemptFromProxy(const URL& u) {
  std::string host = strings::ToLower(u.hostname);
  auto ip = parseIP(host);
  if (host == "localhost" || (ip && isLoopback(*ip))) return true;
  std::string port = effectivePort(u);
  for (auto entry : strings::Split(envAny({"NO_PROXY", "no_proxy"}), ",")) {
    entry = strings::ToLower(strings::TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && inNetwork(*ip, entry)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    // Brackets separate an IPv6 address from a port, as in "[::1]:8080". Without them only an
    // entry with exactly one colon is split, so "fe80::1" stays whole.
    if (entry.front() == '[') {
      auto close = entry.find(']');
      ehost = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
    }
    if (!eport.empty() && eport != port) continue;
    // Addresses are compared as bytes, so different spellings of one IPv6 address match, and an
    // address entry is not tried as a domain suffix.
    if (auto eip = parseIP(ehost)) {
      if (ip && ip->family == eip->family && std::memcmp(ip->bytes, eip->bytes, static_cast<size_t>(ip->size())) == 0) return true;
      continue;
    }
    if (strings::HasPrefix(ehost, "*.")) ehost = ehost.substr(1);
    // ".example.com" matches "a.example.com" by suffix but not "example.com" itself. For an entry
    // without the dot, the one added in the comparison below keeps "example.com" from matching
    // "badexample.com".
    if (ehost.front() == '.') {
      if (strings::HasSuffix(host, ehost)) return true;
    } else if (host == ehost || strings::HasSuffix(host, "." + ehost)) {
      return true;
    }
  }
  return false;
}

// ---- libcurl plumbing --------------------------------------------------------

void globalInit() {
  // curl_global_init must finish before other threads use libcurl, and call_once makes late
  // arrivals wait for the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
// Sockets closed on exec: connections kept between requests must not leak
// into the programs a run starts (tar, cosign).
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is set in the same call that creates the socket, so a program started by another
  // thread at that moment cannot inherit it. A failure returns -1, which libcurl knows as
  // CURL_SOCKET_BAD.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One transfer handle per thread, kept between requests: libcurl keeps a
// handle's connections open, so the many small requests a run makes to one
// repository reuse a connection per thread instead of opening one each. A
// handle is taken out while in use, so a request made meanwhile on the same
// thread gets a handle of its own.
thread_local std::unique_ptr<CURL, CurlDeleter> tlsIdleHandle;

std::unique_ptr<CURL, CurlDeleter> takeHandle() {
  if (tlsIdleHandle) return std::move(tlsIdleHandle);
  return std::unique_ptr<CURL, CurlDeleter>(curl_easy_init());
}

// Gives the handle back to the thread's slot at the end of a request. If a nested request has put
// its own handle there meanwhile, the assignment frees that one.
struct HandleReturn {
  std::unique_ptr<CURL, CurlDeleter>& handle;
  ~HandleReturn() {
    if (handle) tlsIdleHandle = std::move(handle);
  }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string methodWord(const std::string& method) {
  std::string w = strings::ToLower(method);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

// HTTP/2 sends names in lower case; "content-length" becomes "Content-Length", which lets onHeader
// and smallDeclaredBody compare names exactly. "ETag" becomes "Etag".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Fills in the reason when the server sent none, as with HTTP/2. An unlisted code gives "", and
// the status is then the number alone.
std::string statusText(int code) {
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
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool isFollowedRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// State of one request/response exchange (one hop of a redirect chain).
struct Exchange {
  // Both point at objects that outlive the transfer. onProgress uses ctx unchecked, while onHeader
  // accepts a null or empty chooser.
  const Ctx* ctx = nullptr;
  const BodyChooser* chooser = nullptr;
  Response resp;
  std::string location;
  bool headersDone = false;
  bool redirecting = false;
  bool stoppedOnPurpose = false;  // the transfer was cut by us, not by a failure
  BodyWriter writer;
  // An error from writer, kept here because a libcurl callback can only return a byte count.
  Error writerError;
};

// A Content-Length of at most 64 KiB.
bool smallDeclaredBody(const Response& resp) {
  for (const auto& h : resp.headers) {
    if (h.name != "Content-Length") continue;
    // The limit of five digits keeps stoul from overflowing; 65536 still counts as small, 65537
    // does not. A missing or unreadable length also gives false.
    if (h.value.empty() || h.value.size() > 5 || h.value.find_first_not_of("0123456789") != std::string::npos)
      return false;
    return std::stoul(h.value) <= 64u * 1024;
  }
  return false;
}

// libcurl calls this once per header line. Returning len continues, and returning 0 ends the
// transfer with CURLE_WRITE_ERROR. Lines build up resp until the blank one, where the fate of the
// body is decided.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  size_t len = size * count;
  if (x->headersDone) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // A new status line starts a new block, so headers of an interim answer such as 103 do not mix
  // with those of the final one.
  if (strings::HasPrefix(line, "HTTP/")) {
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
    x->resp.headers.clear();
    x->location.clear();
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    // "HTTP/2 404" has no second space: code takes "404" and the reason comes from statusText,
    // giving "404 Not Found".
    auto sp2 = rest.find(' ');
    std::string code(rest.substr(0, sp2));
    x->resp.statusCode = std::atoi(code.c_str());
    std::string reason = sp2 == std::string_view::npos ? "" : strings::TrimSpace(rest.substr(sp2 + 1));
    if (reason.empty()) reason = statusText(x->resp.statusCode);
    x->resp.status = reason.empty() ? code : code + " " + reason;
    return len;
  }
  if (line.empty()) {
    if (x->resp.statusCode >= 100 && x->resp.statusCode < 200) return len;  // interim answer
    x->headersDone = true;
    // A redirect code without a Location is treated as a final answer and goes to the chooser.
    if (isFollowedRedirect(x->resp.statusCode) && !x->location.empty()) {
      x->redirecting = true;
      x->stoppedOnPurpose = true;
      return 0;  // the redirect's body is of no interest
    }
    if (x->chooser && *x->chooser) x->writer = (*x->chooser)(x->resp);
    // An unwanted body is read and dropped when it is declared small (a 404's
    // few bytes), which keeps the connection for the next request; any other
    // is not waited for.
    if (!x->writer && !smallDeclaredBody(x->resp)) {
      x->stoppedOnPurpose = true;
      return 0;
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x->resp.headers.empty()) {
    x->resp.headers.back().value += " " + strings::TrimSpace(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  Header h{canonicalHeaderName(strings::TrimSpace(line.substr(0, colon))), strings::TrimSpace(line.substr(colon + 1))};
  if (h.name == "Location" && x->location.empty()) x->location = h.value;
  x->resp.headers.push_back(std::move(h));
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  size_t len = size * count;
  if (!x->writer) return len;
  // stoppedOnPurpose stays false here, which is how finalOutcome tells a failed writer from a cut
  // made in onHeader.
  if (auto err = x->writer(std::string_view(data, len))) {
    x->writerError = err;
    return 0;
  }
  return len;
}

// libcurl calls this repeatedly, also while no data moves, so a cancelled context stops a stalled
// transfer. A non-zero result ends it with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(userdata)->ctx->done() ? 1 : 0;
}

Error transportError(const std::string& prefix, TransportError::Kind kind, const std::string& detail, Error cause = {}) {
  return Error::Typed(TransportError{kind}, prefix + detail, std::move(cause));
}

// Anything but a cancellation is reported as a timeout. The sentinel goes in as the cause, so
// is(Canceled()) or is(DeadlineExceeded()) can recognise the result whatever its text; headersDone
// only selects the wording.
Error contextError(const std::string& prefix, const Error& ctxErr, bool headersDone) {
  if (ctxErr && ctxErr.is(Canceled()))
    return transportError(prefix, TransportError::Kind::Canceled, "context canceled", Canceled());
  return transportError(prefix, TransportError::Kind::Timeout,
                        std::string("context deadline exceeded (timeout exceeded while ") +
                            (headersDone ? "reading body" : "awaiting headers") + ")",
                        DeadlineExceeded());
}

struct HopFailure {
  CURLcode rc;
  long osErrno;
  std::string detail;  // curl's error buffer
};

// When a proxy is used, connection errors name the proxy, since that is the host dialed:
// "proxyconnect tcp: dial tcp proxy.example:3128: connect: connection refused". An osErrno of 0
// means no system error is known, and libcurl's text is used.
Error curlError(const std::string& prefix, const HopFailure& f, const URL& target, const std::string& proxy,
                const Ctx& ctx, bool headersDone) {
  using K = TransportError::Kind;
  std::optional<URL> proxyURL;
  if (!proxy.empty())
    if (auto p = ParseURL(proxy)) proxyURL = *p;
  std::string viaProxy = proxyURL ? "proxyconnect tcp: " : "";
  const URL& dialed = proxyURL ? *proxyURL : target;
  std::string detail = f.detail.empty() ? curl_easy_strerror(f.rc) : f.detail;
  switch (f.rc) {
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OPERATION_TIMEDOUT:
      // A libcurl timeout may come from its own connect limit while ctx is still live and
      // ctx.err() is empty, so the deadline is passed explicitly. An abort comes from onProgress,
      // where ctx.err() tells cancellation from expiry.
      return contextError(prefix, f.rc == CURLE_OPERATION_TIMEDOUT ? DeadlineExceeded() : ctx.err(), headersDone);
    case CURLE_COULDNT_RESOLVE_HOST:
      return transportError(prefix, K::DNS, "dial tcp: lookup " + target.hostname + ": no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return transportError(prefix, K::DNS, viaProxy + "dial tcp: lookup " + dialed.hostname + ": no such host");
    case CURLE_COULDNT_CONNECT:
      if (f.osErrno == ECONNREFUSED)
        return transportError(prefix, K::Refused, viaProxy + "dial tcp " + hostPort(dialed) + ": connect: connection refused");
      if (f.osErrno != 0)
        return transportError(prefix, K::Other, viaProxy + "dial tcp " + hostPort(dialed) + ": connect: " + ErrnoText(static_cast<int>(f.osErrno)));
      return transportError(prefix, K::Other, viaProxy + "dial tcp " + hostPort(dialed) + ": " + detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return transportError(prefix, K::TLS, "tls: " + detail);
    case CURLE_GOT_NOTHING:
      return transportError(prefix, K::Other, "EOF");
    case CURLE_PARTIAL_FILE:
      return transportError(prefix, K::Other, "unexpected EOF");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (f.osErrno == ECONNRESET) return transportError(prefix, K::Other, "read: connection reset by peer");
      return transportError(prefix, K::Other, detail);
    default:
      return transportError(prefix, K::Other, detail);
  }
}

// The explicit length 3 brings the zero byte into the set; a plain literal would end before it.
bool validHeaderField(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The absolute URL a Location value leads to, relative to `base`.
Expected<std::string> resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail("out of memory");
  // Lets through a Location whose scheme libcurl does not support, so that hopTarget refuses it
  // with its own message.
  unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, escapeForWire(base).c_str(), flags); rc != CURLUE_OK)
    return Fail(curl_url_strerror(rc));
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, escapeForWire(location).c_str(), flags); rc != CURLUE_OK)
    return Fail(curl_url_strerror(rc));
  char* out = nullptr;
  if (auto rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  std::string s = out;
  curl_free(out);
  return s;
}

// ---- one call of Client::Do ---------------------------------------------------

// What may change from hop to hop of a redirect chain.
struct Hop {
  std::string method;
  std::string url;
  std::string body;
  std::vector<Header> headers;

  // `<Method> "<url>"`, the password masked: what every error of the hop starts with.
  std::string label() const { return methodWord(method) + " \"" + RedactURL(url) + "\""; }
  std::string prefix() const { return label() + ": "; }
};

// libcurl sends header lines as given: a line break in a name or value would
// forge further headers, so such a request is refused before anything is sent.
Status checkHeaderFields(const Hop& hop) {
  for (const auto& h : hop.headers) {
    if (h.name.empty() || !validHeaderField(h.name) || h.name.find(':') != std::string::npos)
      return Fail(hop.prefix() + "invalid header field name \"" + h.name + "\"");
    if (!validHeaderField(h.value)) return Fail(hop.prefix() + "invalid header field value for \"" + h.name + "\"");
  }
  return {};
}

// The hop's URL, parsed and checked before anything is sent.
Expected<URL> hopTarget(const Hop& hop, const Ctx& ctx) {
  auto target = ParseURL(hop.url);
  if (!target) return Fail(Error::Wrap(target.error(), hop.label()));
  if (target->scheme != "http" && target->scheme != "https")
    return Fail(hop.prefix() + "unsupported protocol scheme \"" + target->scheme + "\"");
  if (target->hostname.empty()) return Fail(hop.prefix() + "no Host in request URL");
  // Checked on each hop, so a context that ended between two hops stops the chain before another
  // request is sent.
  if (auto err = ctx.err()) return Fail(contextError(hop.prefix(), err, false));
  return target;
}

// Everything of a transfer but its method and headers: the URL, our
// callbacks, TLS checks, CA locations, the proxy and the time left.
Status setTransferOptions(CURL* h, const Hop& hop, const std::string& wireURL, const std::string& proxy, Exchange& x,
                          char* errbuf, const Ctx& ctx) {
  // Must come first: it clears what the previous hop or request set, including pointers to an
  // Exchange that no longer exists, but keeps the open connections.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_URL, wireURL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Do follows redirects itself so that credentials, proxy and method are decided again for each
  // hop.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // libcurl copies option strings, so the temporaries may go.
  if (std::string caFile = environment::Get("SSL_CERT_FILE"); !caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (std::string caDir = environment::Get("SSL_CERT_DIR"); !caDir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir.c_str());
  }
  // Always explicit: "" keeps libcurl from applying its own reading of the
  // environment, which differs from the usual rules (loopback, HTTP_PROXY).
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // Otherwise the proxy's reply to CONNECT would reach onHeader, and its blank line would be taken
  // for the end of the real headers.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (auto left = ctx.remaining()) {
    // Rounded up because 0 means no limit to libcurl: 0.4 ms left becomes 1 ms, and only a spent
    // deadline gives 0 or less. The time left is taken anew for each hop.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    if (ms <= 0) return Fail(contextError(hop.prefix(), DeadlineExceeded(), false));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  return {};
}

void setMethodAndBody(CURL* h, const Hop& hop) {
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Setting the post fields selects POST, and CUSTOMREQUEST only replaces the word sent, so PUT
    // or DELETE carry hop.body the same way.
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    // The size must be set before COPYPOSTFIELDS, which then copies that many bytes; otherwise it
    // would stop at the first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, hop.body.c_str());
  }
}

// The caller's headers in their order and, on the caller's origin only, its
// credentials. The returned list must outlive the transfer.
std::unique_ptr<curl_slist, SlistDeleter> setHeaders(CURL* h, const Hop& hop, const Request& req,
                                                     bool credentialsAllowed) {
  curl_slist* list = nullptr;
  bool hasAccept = false, hasAgent = false;
  for (const auto& hd : hop.headers) {
    // Headers skipped here stay in hop.headers, so they are sent again if the chain returns to the
    // caller's origin.
    if (!credentialsAllowed && IsCredentialHeader(hd.name)) continue;
    hasAccept = hasAccept || equalFold(hd.name, "Accept");
    hasAgent = hasAgent || equalFold(hd.name, "User-Agent");
    // libcurl reads "Name:" as an order to remove a header; "Name;" sends it with an empty value.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!hasAccept) list = curl_slist_append(list, "Accept:");  // libcurl's default "*/*" is not ours
  // An empty Expect stops libcurl from asking for "100 Continue" before larger bodies, which costs
  // a wait when the server does not answer it.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (!hasAgent) curl_easy_setopt(h, CURLOPT_USERAGENT, "tessary");
  if (credentialsAllowed && req.basicAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req.basicAuth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.basicAuth->second.c_str());
  }
  return headerList;
}

// Turns `hop` into the next one of a redirect chain; 301-303 after anything
// but GET or HEAD continue as a GET without body, as browsers do.
Status followRedirect(Hop& hop, const Exchange& x, int redirects) {
  // redirects counts those already followed: the first one arrives with 0, so exactly
  // kMaxRedirects are allowed.
  if (redirects >= Client::kMaxRedirects)
    return Fail(hop.prefix() + "stopped after " + std::to_string(Client::kMaxRedirects) + " redirects");
  auto next = resolveLocation(hop.url, x.location);
  if (!next)
    return Fail(hop.prefix() + "failed to parse Location header \"" + RedactURL(x.location) + "\": " +
                next.error().message());
  int code = x.resp.statusCode;
  // A POST answered with 303 goes on as a GET, and the headers describing the dropped body go too.
  // 307 and 308 keep method and body.
  if ((code == 301 || code == 302 || code == 303) && hop.method != "GET" && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.clear();
    std::erase_if(hop.headers, [](const Header& hd) {
      return equalFold(hd.name, "Content-Type") || equalFold(hd.name, "Content-Length");
    });
  }
  hop.url = *next;
  return {};
}

// The outcome of the final hop: the response (with a bodyError when the body
// did not arrive whole), or the error when no response did.
Expected<Response> finalOutcome(Exchange& x, CURLcode rc, HopFailure failure, const Hop& hop, const URL& target,
                                const std::string& proxy, const Ctx& ctx) {
  // A cut made by onHeader shows up as CURLE_WRITE_ERROR yet is a success; any other failure code
  // after such a cut still counts as a failure.
  if (rc == CURLE_OK || (x.stoppedOnPurpose && rc == CURLE_WRITE_ERROR)) {
    if (!x.headersDone)
      return Fail(transportError(hop.prefix(), TransportError::Kind::Other, "malformed HTTP response"));
    return std::move(x.resp);
  }
  // Handled before the general case, since libcurl reports only a write error and the writer's own
  // message would be lost.
  if (x.writerError) {
    x.resp.bodyError = x.writerError;
    return std::move(x.resp);
  }
  if (!x.headersDone) return Fail(curlError(hop.prefix(), failure, target, proxy, ctx, false));
  // Like a body reader's failure ("unexpected EOF" for a body cut short), it
  // no longer names the request: the caller already has the response.
  x.resp.bodyError = curlError("", failure, target, proxy, ctx, true);
  return std::move(x.resp);
}

}  // namespace

// ---- URL ---------------------------------------------------------------------

std::string URL::origin() const { return scheme + "://" + host; }

// Takes the text apart in the order fragment, scheme, query, authority, path. The fragment goes
// first because a "?" or ":" inside it must not be taken for a query or a scheme. User, password,
// hostname and path are decoded, while rawQuery and fragment stay as written.
Expected<URL> ParseURL(const std::string& text) {
  for (char ch : text)
    if (auto c = static_cast<unsigned char>(ch); c < 0x20 || c == 0x7f)
      return Fail(parseError(text, "invalid control character in URL"));
  URL u;
  std::string rest = text;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    // "example.com/x" stops at "/" and has no scheme, but "localhost:8080" reads as scheme
    // "localhost", which hopTarget refuses as unsupported.
    if (c == ':') {
      if (i == 0) return Fail(parseError(text, "missing protocol scheme"));
      u.scheme = strings::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest.resize(q);
  }
  if (!u.scheme.empty() && !strings::HasPrefix(rest, "/")) return u;  // opaque ("mailto:x")
  if (strings::HasPrefix(rest, "//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    std::string host = authority;
    // The last "@" ends the user info and the first ":" ends the user, so a password may contain
    // both: "u:a@b:c@h" gives password "a@b:c" and host "h".
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      std::string userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      auto colon = userinfo.find(':');
      auto user = unescape(userinfo.substr(0, colon));
      if (!user) return Fail(parseError(text, user.error().message()));
      u.user = *user;
      if (colon != std::string::npos) {
        auto pass = unescape(userinfo.substr(colon + 1));
        if (!pass) return Fail(parseError(text, pass.error().message()));
        u.password = *pass;
        u.hasPassword = true;
      }
    }
    if (auto err = parseHost(host, u)) return Fail(parseError(text, err.message()));
  }
  auto path = unescape(rest);
  if (!path) return Fail(parseError(text, path.error().message()));
  u.path = *path;
  return u;
}

// Encodes one path segment: "/" and "%" are escaped as well, so "a/b 50%" becomes "a%2Fb%2050%25".
// Text already escaped would be escaped again.
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c != 0 && (std::isalnum(c) || std::strchr("-_.~$&+:=@", c))) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string RedactURL(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos) return text;
  size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string::npos) return text;
  auto colon = authority.find(':');
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, start + colon + 1) + "xxxxx" + text.substr(start + at);
}

// "" means a direct connection, and is also the answer for an unreadable URL or another scheme.
// The variable follows the target's scheme, not the proxy's.
std::string ProxyFromEnvironment(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return "";
  std::string proxy;
  if (u->scheme == "https") proxy = envAny({"HTTPS_PROXY", "https_proxy"});
  else if (u->scheme == "http") proxy = envAny({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty() || exemptFromProxy(*u)) return "";
  // Without this, ParseURL would read "proxy.example:3128" as scheme "proxy.example" and curlError
  // would have no proxy host to name.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---- requests ----------------------------------------------------------------

bool IsCredentialHeader(std::string_view name) {
  // setHeaders withholds these names from any origin but the caller's; a header missing from this
  // list follows redirects to other hosts.
  for (const char* n : {"Authorization", "Proxy-Authorization", "X-Api-Key", "X-JFrog-Art-Api", "Cookie"})
    if (equalFold(name, n)) return true;
  return false;
}

void Request::setHeader(const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const Header& h) { return equalFold(h.name, name); });
  headers.push_back({name, value});
}

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.name, name)) return h.value;
  return "";
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.name, name)) return h.value;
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

// libcurl is set up (and loaded) by the first request, not by a client that may never send one.
Client::Client(Duration timeout) : timeoutNs_(timeout.count()) {}

Expected<Response> Client::Do(const Ctx& parent, const Request& req, const BodyChooser& chooseBody) const {
  globalInit();
  Duration limit = timeout();
  // Made once before the loop, so the limit covers all hops and the body together, not each hop. A
  // limit of zero or less adds no deadline.
  Ctx ctx = limit > Duration::zero() ? parent.withTimeout(limit) : parent.withCancel();
  CancelGuard cancelAtEnd(ctx);

  Hop hop{req.method.empty() ? "GET" : req.method, req.url, req.body, req.headers};
  auto origin = ParseURL(hop.url);
  if (!origin) return Fail(Error::Wrap(origin.error(), hop.label()));
  // Once is enough, because redirects remove headers but add none.
  TRY_STATUS(checkHeaderFields(hop));

  std::unique_ptr<CURL, CurlDeleter> handle = takeHandle();
  if (!handle) return Fail(hop.prefix() + "failed to initialise the HTTP transfer");
  // Declared after handle so that its destructor runs first and returns the handle on each path
  // out, errors included.
  HandleReturn keepForNextRequest{handle};
  CURL* h = handle.get();

  for (int redirects = 0;; ++redirects) {
    TRY_ASSIGN(URL target, hopTarget(hop, ctx));
    // Credentials are for the origin the caller named; other hops get none.
    const bool credentialsAllowed = sameOrigin(target, *origin);

    Exchange x;
    x.ctx = &ctx;
    x.chooser = &chooseBody;
    x.resp.url = hop.url;
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string wireURL = escapeForWire(hop.url);
    // Chosen per hop, since a redirect from http to https switches variables and another host may
    // be exempt.
    const std::string proxy = ProxyFromEnvironment(hop.url);
    TRY_STATUS(setTransferOptions(h, hop, wireURL, proxy, x, errbuf, ctx));
    setMethodAndBody(h, hop);
    auto headerList = setHeaders(h, hop, req, credentialsAllowed);

    CURLcode rc = curl_easy_perform(h);
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);

    // For a redirect rc is not looked at: it is normally the write error caused by cutting the
    // transfer in onHeader.
    if (!x.redirecting) return finalOutcome(x, rc, HopFailure{rc, osErrno, errbuf}, hop, target, proxy, ctx);
    TRY_STATUS(followRedirect(hop, x, redirects));
  }
}

Expected<Response> Client::DoReadAll(const Ctx& ctx, const Request& req, size_t maxBodyBytes) const {
  std::string body;
  // The lambdas hold body and the limit by reference, which works because Do runs them before it
  // returns. The status is ignored, so error pages are read as well.
  auto resp = Do(ctx, req, [&](const Response&) -> BodyWriter {
    return [&](std::string_view chunk) -> Error {
      // Exactly maxBodyBytes is accepted. One byte more ends the transfer, and the caller then
      // gets a response with bodyError set and the earlier chunks in body, not a failed Expected.
      if (body.size() + chunk.size() > maxBodyBytes)
        return Error::New("response body larger than " + std::to_string(maxBodyBytes) + " bytes");
      body.append(chunk);
      return {};
    };
  });
  if (resp) resp->body = std::move(body);
  return resp;
}

}  // namespace tessary::http
