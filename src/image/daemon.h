#pragma once
// Images held by the local Docker daemon, read through its Engine API over
// its unix socket (or tcp://, with TLS when DOCKER_TLS_VERIFY is set). The
// export is streamed into a temporary file, never held in memory; the file
// is indexed and unlinked at once, so nothing is left behind on any way out
// while its layers stay readable through the open descriptor.

#include <cstdint>
#include <string>

#include "image/layer.h"
#include "platform/duration.h"
#include "image/reference.h"

namespace tessary::image {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";
inline constexpr Duration kDefaultDaemonLookupTimeout = std::chrono::seconds(10);

struct DaemonOptions {
  // DOCKER_HOST's form: "unix:///path" or "tcp://host:port"; empty: DockerHostFromEnvironment().
  std::string host;
  // Where the export is spooled; empty: the system temporary directory.
  std::string spoolDir;
  // The most the export may hold (0: no limit); past it the load fails with
  // the download limit's BudgetError.
  uint64_t maxBytes = 0;
  // How long the daemon may take to answer whether it holds the image: one
  // that accepts and never answers must not hold the run (0: no limit of its
  // own). The export that follows is bounded by exportTimeout (0: none).
  Duration lookupTimeout = kDefaultDaemonLookupTimeout;
  Duration exportTimeout = Duration::zero();
};

// The variable that changes the lookup's limit ("30s", "1m").
inline constexpr const char* kDaemonLookupTimeoutVariable = "TESSARY_DOCKER_LOOKUP_TIMEOUT";

// DOCKER_HOST, else the default socket.
std::string DockerHostFromEnvironment();
// TESSARY_DOCKER_LOOKUP_TIMEOUT when it holds a duration, else the default.
Duration DaemonLookupTimeoutFromEnvironment();

// Loads `ref` from the daemon. Fails with kind NotInDaemon and the daemon's
// own text ("No such image: app:1") when it does not hold the image, and
// kind Other when the daemon cannot be reached or the export is broken.
Expected<Image> OpenFromDaemon(const Ctx& ctx, const Reference& ref, const DaemonOptions& options = {});

}  // namespace tessary::image
