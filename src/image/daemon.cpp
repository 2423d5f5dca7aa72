/*
 * Loads an image from a Docker daemon with two HTTP requests: an inspect that settles whether the
 * image is there, then an export spooled to a temporary file and opened as a tarball. The endpoint
 * is worked out once from the host string and serves both requests, each under its own context
 * derived from the caller's. A request that gets no response is reported as an unreachable daemon,
 * except when the lookup's own time limit ran out; an answer other than 200 is reported with the
 * daemon's message where one can be read.
 */
#include "image/daemon.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "image/errors.h"
#include "image/tarball.h"
#include "image/transfer.h"
#include "platform/budget.h"
#include "platform/environment.h"
#include "platform/errno.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "platform/tempfs.h"

namespace tessary::image {
namespace {

constexpr size_t kMaxAnswer = 1u << 20;
constexpr size_t kSpoolBuffer = 1u << 20;

struct Endpoint {
  std::string base;  // "http://docker" for a socket
  std::string socket;
  std::string caFile, certFile, keyFile;
};

Expected<Endpoint> endpointFor(const std::string& host) {
  Endpoint e;
  if (strings::HasPrefix(host, "unix://")) {
    e.base = "http://docker";
    e.socket = host.substr(7);
    if (e.socket.empty()) return Fail(MakeError(ErrorKind::Other, "invalid Docker host \"" + host + "\": no socket path"));
    return e;
  }
  if (strings::HasPrefix(host, "tcp://")) {
    std::string addr = host.substr(6);
    // Drops a trailing path: "build:2375/x" becomes "build:2375". Without a slash, find gives npos
    // and the whole text is kept.
    addr = addr.substr(0, addr.find('/'));
    // Any non-empty value turns TLS on, even "0".
    bool tls = !environment::Get("DOCKER_TLS_VERIFY").empty();
    e.base = (tls ? "https://" : "http://") + addr;
    if (tls) {
      std::string dir;
      if (std::string d = environment::Get("DOCKER_CERT_PATH"); !d.empty()) dir = d;
      else if (std::string home = environment::Get("HOME"); !home.empty()) dir = home + "/.docker";
      e.caFile = dir + "/ca.pem";
      e.certFile = dir + "/cert.pem";
      e.keyFile = dir + "/key.pem";
    }
    return e;
  }
  return Fail(MakeError(ErrorKind::Other, "unsupported Docker host \"" + host + "\" (use unix:// or tcp://)"));
}

HttpRequest requestFor(const Endpoint& e, const std::string& path) {
  HttpRequest req;
  req.url = e.base + path;
  req.unixSocket = e.socket;
  req.caFile = e.caFile;
  req.certFile = e.certFile;
  req.keyFile = e.keyFile;
  return req;
}

// The daemon's answers to failures are {"message": "..."}.
std::string daemonMessage(const std::string& body) {
  // With exceptions turned off, a body that is not JSON yields a discarded value instead of
  // throwing, and the plain text below is used.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object())
    if (auto it = doc.find("message"); it != doc.end() && it->is_string()) return it->get<std::string>();
  return strings::TrimSpace(body.substr(0, 200));
}

Error unreachable(const std::string& host, const Error& cause) {
  // Docker's own words, so that people recognise the situation.
  return MakeError(ErrorKind::Other,
                   "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running? (" + cause.message() + ")",
                   cause);
}

// write may take fewer bytes than asked, so the loop advances by what was accepted; a call
// interrupted by a signal is simply repeated.
Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(MakeError(ErrorKind::Other, SystemError("write", path, errno).message()));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

std::string DockerHostFromEnvironment() {
  if (std::string h = environment::Get("DOCKER_HOST"); !h.empty()) return h;
  return std::string(kDefaultDockerHost);
}

Duration DaemonLookupTimeoutFromEnvironment() {
  // A value that does not parse is ignored without an error, and the default applies.
  if (std::string v = environment::Get(kDaemonLookupTimeoutVariable); !v.empty())
    if (auto d = ParseDuration(v)) return *d;
  return kDefaultDaemonLookupTimeout;
}

Expected<Image> OpenFromDaemon(const Ctx& ctx, const Reference& ref, const DaemonOptions& options) {
  const std::string host = options.host.empty() ? DockerHostFromEnvironment() : options.host;
  TRY_ASSIGN(auto endpoint, endpointFor(host));
  const std::string name = ref.familiar();

  // Asked first: an export of a missing image may only fail after its
  // answer has begun, with a less telling text.
  Ctx lookupCtx = options.lookupTimeout > Duration::zero() ? ctx.withTimeout(options.lookupTimeout) : ctx.withCancel();
  CancelGuard endLookup(lookupCtx);
  auto inspect = Send(lookupCtx, requestFor(endpoint, "/images/" + name + "/json"));
  if (!inspect) {
    // Only the lookup's own limit can have ended lookupCtx while ctx is still live. If the
    // caller's context is done as well, the failure is not blamed on the timeout.
    if (!ctx.done() && lookupCtx.done())
      return Fail(MakeError(ErrorKind::Other, "Docker daemon at " + host + " did not answer within " +
                                                  FormatDuration(options.lookupTimeout) + " (" + kDaemonLookupTimeoutVariable + ")",
                            inspect.error()));
    return Fail(unreachable(host, inspect.error()));
  }
  if ((*inspect)->status() != 200) {
    auto body = (*inspect)->readAll(kMaxAnswer);
    // An unreadable body leaves the message empty; a 404 then gets the "No such image" text made
    // here.
    std::string message = body ? daemonMessage(*body) : "";
    if ((*inspect)->status() == 404)
      return Fail(MakeError(ErrorKind::NotInDaemon, message.empty() ? "No such image: " + name : message));
    return Fail(MakeError(ErrorKind::Other, "Docker daemon: inspecting " + name + ": status " +
                                                std::to_string((*inspect)->status()) + ": " + message));
  }

  // Created only after the inspect succeeded, so a missing image costs no temporary file.
  TRY_ASSIGN(auto spool, TempFile::Create("tessary-image-export-*.tar", options.spoolDir));
  // The export's limit is counted from here, so time spent on the lookup does not shorten it.
  Ctx exportCtx = options.exportTimeout > Duration::zero() ? ctx.withTimeout(options.exportTimeout) : ctx.withCancel();
  CancelGuard endExport(exportCtx);
  auto exported = Send(exportCtx, requestFor(endpoint, "/images/" + name + "/get"));
  if (!exported) return Fail(unreachable(host, exported.error()));
  HttpResponse& resp = **exported;
  if (resp.status() != 200) {
    auto body = resp.readAll(kMaxAnswer);
    std::string message = body ? daemonMessage(*body) : "";
    // The image can be removed between the two requests, so a 404 still means NotInDaemon here.
    ErrorKind kind = resp.status() == 404 ? ErrorKind::NotInDaemon : ErrorKind::Other;
    return Fail(MakeError(kind, "Docker daemon: exporting " + name + ": " + message));
  }
  uint64_t received = 0;
  auto copied = Drain(resp, [&](const char* p, size_t n) -> Status {
    // Counted before writing, so the piece that crosses the limit never reaches the disk: with
    // maxBytes 100 and pieces of 60, the second makes 120 and fails with 60 bytes written.
    received += n;
    if (options.maxBytes > 0 && received > options.maxBytes)
      return Fail(BudgetError("download limit", "the export of " + name + " holds more than " + std::to_string(options.maxBytes) + " bytes",
                              options.maxBytes, "--max-download-bytes or TESSARY_MAX_DOWNLOAD_BYTES"));
    return writeAll(spool.fd(), p, n, spool.path());
  }, kSpoolBuffer);
  // The cause's kind is carried over instead of being set to Other, so a limit failure raised in
  // the callback keeps its kind under the new wording.
  if (!copied) return Fail(MakeError(KindOf(copied.error()), "Docker daemon: exporting " + name + ": " + copied.error().message(), copied.error()));
  // Closed before the path is opened for reading, and checked, because some file systems report a
  // failed write only at close.
  if (auto closed = spool.close(); !closed)
    return Fail(MakeError(ErrorKind::Other, "Docker daemon: exporting " + name + ": " + closed.error().message()));

  auto img = OpenTarball(spool.path());
  // The index holds the file open; its name can go now.
  auto removal = spool.remove();
  // Checked after the removal, so a broken export has its file removed too; the open error is
  // reported ahead of a removal error.
  if (!img) return Fail(MakeError(ErrorKind::Other, "Docker daemon: reading the export of " + name + ": " + img.error().message(), img.error()));
  if (!removal) return Fail(MakeError(ErrorKind::Other, "Docker daemon: " + removal.error().message()));
  return img;
}

}  // namespace tessary::image
