/*
 * Talks to a Redis server over one blocking socket, plain or wrapped in TLS. Connecting opens the
 * socket, does the TLS handshake if asked, then sends AUTH and SELECT through the same command
 * path that GET and SET use later. A command writes one request and reads exactly one reply, so
 * replies stay paired with their requests. Received bytes go through a buffer in the connection,
 * from which the reply reader takes lines and counted blocks.
 */
#include "platform/redis_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/errno.h"
#include "platform/fd.h"
#include "platform/http.h"
#include "platform/strings.h"
#include "platform/gcc_string_warnings.h"

namespace tessary {
namespace {

// A reply larger than this is no entry of ours: the connection is dropped
// rather than the memory spent.
constexpr size_t kMaxReplyBytes = 64u << 20;

// Reports the oldest queued error and clears the rest, so that a later failure does not pick up a
// stale one. The queue can be empty although a call failed, hence the general text.
std::string openSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Tries the resolved addresses in order and returns the first socket that connects. The socket
// starts non-blocking so that poll can limit the wait, which applies to each address on its own.
// When none works, the error carries the last recorded reason.
Expected<UniqueFd> connectWithin(const RedisEndpoint& e, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &found);
  if (rc != 0) return Fail("lookup " + e.host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = ErrnoText(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready == 0) {
        lastError = "connection timed out";
        continue;
      }
      // poll reporting the socket ready only means that the attempt has ended; whether it
      // succeeded is in SO_ERROR.
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
      if (ready < 0 || soError != 0) {
        lastError = ErrnoText(ready < 0 ? errno : soError);
        continue;
      }
    }
    // Blocking from here on, each read and write bounded by the time limit.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. On a plain socket an
    // expired limit shows up as EAGAIN, which the reads and writes report as "timed out".
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }
  return Fail("connect " + e.host + ":" + e.port + ": " + lastError);
}

}  // namespace

Expected<RedisEndpoint> ParseRedisURL(const std::string& url) {
  auto parsed = http::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  RedisEndpoint e;
  std::string scheme = strings::ToLower(parsed->scheme);
  if (scheme != "redis" && scheme != "rediss")
    return Fail("unsupported cache URL \"" + http::RedactURL(url) + "\": want redis:// or rediss://");
  e.tls = scheme == "rediss";
  e.host = parsed->hostname;
  if (e.host.empty()) return Fail("cache URL \"" + http::RedactURL(url) + "\" names no host");
  if (!parsed->port.empty()) e.port = parsed->port;
  e.user = parsed->user;
  e.password = parsed->password;
  std::string path = parsed->path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) {
    // The whole path must be one non-negative number: "/2" selects 2, while "/2a" and "/-1" are
    // refused. Without a path the default database stays.
    int db = -1;
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
    if (ec != std::errc() || end != path.data() + path.size() || db < 0)
      return Fail("cache URL \"" + http::RedactURL(url) + "\": the path is not a database number");
    e.database = db;
  }
  e.shown = http::RedactURL(url);
  return e;
}

// The socket, its optional TLS state and the bytes received but not yet consumed, which start at
// `offset` in `buffered`. `offset` never passes the end of `buffered`. The destructor body runs
// before the members are destroyed, so the TLS shutdown still has an open descriptor to write to.
struct RedisClient::Connection {
  UniqueFd fd;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string buffered;
  size_t offset = 0;

  ~Connection() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
  }

  Status writeAll(const std::string& data) {
    size_t done = 0;
    // One call may take only part of the data, so the loop goes on from `done` until everything is
    // handed over.
    while (done < data.size()) {
      ssize_t n;
      if (ssl) {
        n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) return Fail("write: " + openSSLError());
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could
        // end the process.
        n = ::send(fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail("write: " + std::string(errno == EAGAIN ? "timed out" : ErrnoText(errno)));
        }
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Status fill() {
    // The buffer is emptied only once everything in it was consumed, as unread bytes may be the
    // start of a reply. Callers must therefore use `offset` afresh after a call.
    if (offset > 0 && offset == buffered.size()) {
      buffered.clear();
      offset = 0;
    }
    char chunk[16384];
    ssize_t n;
    for (;;) {
      if (ssl) {
        n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return Fail("read: " + (SSL_get_error(ssl, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN
                                                   ? std::string("connection closed")
                                                   : openSSLError()));
      } else {
        n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("read: " + std::string(errno == EAGAIN ? "timed out" : ErrnoText(errno)));
        if (n == 0) return Fail("read: connection closed");
      }
      break;
    }
    buffered.append(chunk, static_cast<size_t>(n));
    // Only unread bytes count, which also stops a line that never ends.
    if (buffered.size() - offset > kMaxReplyBytes) return Fail("reply too large");
    return {};
  }

  // Returns the text up to the next CRLF and consumes both. The search restarts at `offset` after
  // each read, so a CR and LF that arrive in separate reads are still found.
  Expected<std::string> line() {
    for (;;) {
      auto end = buffered.find("\r\n", offset);
      if (end != std::string::npos) {
        std::string text = buffered.substr(offset, end - offset);
        offset = end + 2;
        return text;
      }
      TRY_STATUS(fill());
    }
  }

  // Takes a block of known length, which may itself contain CRLF, and steps over the two bytes
  // that end it. For "$5", "hello", it waits until 7 bytes are unread, returns 5 and leaves
  // `offset` at the next reply.
  Expected<std::string> bytes(size_t n) {
    while (buffered.size() - offset < n + 2) TRY_STATUS(fill());
    std::string text = buffered.substr(offset, n);
    offset += n + 2;
    return text;
  }
};

RedisClient::RedisClient(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
RedisClient::~RedisClient() = default;

// The order matters: TLS comes up before AUTH so that the password travels encrypted, and AUTH
// precedes SELECT because a server that wants a password refuses other commands until then. An
// early return releases whatever was set up so far through the owning pointers.
Expected<std::unique_ptr<RedisClient>> RedisClient::Connect(const RedisEndpoint& e,
                                                            std::chrono::milliseconds timeout) {
  auto c = std::make_unique<Connection>();
  TRY_ASSIGN(c->fd, connectWithin(e, timeout));
  if (e.tls) {
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (!c->ctx) return Fail("TLS: " + openSSLError());
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(c->ctx);
    c->ssl = SSL_new(c->ctx);
    if (!c->ssl) return Fail("TLS: " + openSSLError());
    // The name the certificate must carry: an address as an IP entry, a
    // host name as a DNS one (sent as SNI too).
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, e.host.c_str()) != 1) {
      SSL_set_tlsext_host_name(c->ssl, e.host.c_str());
      SSL_set1_host(c->ssl, e.host.c_str());
    }
    SSL_set_fd(c->ssl, c->fd.get());
    // The expected name and SNI must be set by now, since the handshake uses both. On failure the
    // certificate result is looked at first, as it names the cause more exactly than the error
    // queue.
    if (SSL_connect(c->ssl) != 1) {
      long verify = SSL_get_verify_result(c->ssl);
      if (verify != X509_V_OK) return Fail(std::string("TLS: certificate verify failed: ") + X509_verify_cert_error_string(verify));
      return Fail("TLS: " + openSSLError());
    }
  }
  std::unique_ptr<RedisClient> client(new RedisClient(std::move(c)));
  if (!e.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    // AUTH takes either the password alone or user and password, in that order.
    if (!e.user.empty()) auth.push_back(e.user);
    auth.push_back(e.password);
    TRY_ASSIGN(Reply r, client->command(auth));
    // The server's words, never the password.
    if (r.type == '-') return Fail("authentication refused: " + r.text);
  }
  // A new connection starts in database 0, so that one needs no round trip.
  if (e.database != 0) {
    TRY_ASSIGN(Reply r, client->command({"SELECT", std::to_string(e.database)}));
    if (r.type == '-') return Fail("SELECT " + std::to_string(e.database) + ": " + r.text);
  }
  return client;
}

// Sends the arguments as an array of strings with byte lengths, so keys and values may hold any
// bytes: {"GET", "k"} becomes "*2", "$3", "GET", "$1", "k", each followed by CRLF. An error reply
// from the server is returned as a Reply of type '-', not as a failure, and callers must check for
// it.
Expected<RedisClient::Reply> RedisClient::command(const std::vector<std::string>& args) {
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  TRY_STATUS(c_->writeAll(out));
  // Read in place: GCC 12 at -O2 takes the moved-into string for uninitialised.
  auto headLine = c_->line();
  if (!headLine) return Fail(headLine.error());
  const std::string& head = *headLine;
  if (head.empty()) return Fail("malformed reply");
  Reply r;
  r.type = head[0];
  std::string rest = head.substr(1);
  switch (r.type) {
    case '+':
    case '-':
    case ':':
      r.text = rest;
      return r;
    case '$': {
      long long n = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec != std::errc() || end != rest.data() + rest.size() || n < -1) return Fail("malformed reply");
      // Length -1 means that there is no value; length 0 is a present but empty string and goes on
      // to be read.
      if (n == -1) {
        r.isNil = true;
        return r;
      }
      // Checked on the announced length, before waiting for the data or buffering it.
      if (static_cast<unsigned long long>(n) > kMaxReplyBytes) return Fail("reply too large");
      TRY_ASSIGN(r.text, c_->bytes(static_cast<size_t>(n)));
      return r;
    }
    default:
      return Fail("unexpected reply type");
  }
}

// A missing key gives an empty optional, a stored empty string gives an optional holding "". An
// error reply is a failure, not a miss.
Expected<std::optional<std::string>> RedisClient::get(const std::string& key) {
  TRY_ASSIGN(Reply r, command({"GET", key}));
  if (r.type == '-') return Fail("GET: " + r.text);
  if (r.type != '$') return Fail("GET: unexpected reply");
  if (r.isNil) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r.text));
}

Status RedisClient::set(const std::string& key, const std::string& value, std::chrono::milliseconds lifetime) {
  // Redis refuses an expiry of 0, so a zero or negative lifetime is sent as 1 ms.
  long long ms = std::max<long long>(1, lifetime.count());
  TRY_ASSIGN(Reply r, command({"SET", key, value, "PX", std::to_string(ms)}));
  if (r.type == '-') return Fail("SET: " + r.text);
  return {};
}

}  // namespace tessary
