#include <cstdlib>
#include <signal.h>

#include "cli/root.h"
#include "platform/diagnostics.h"
#include "platform/environment.h"

namespace tessary::cli {
namespace {

// Markers of a signature source that this program never reads. They are
// removed here, where changing the environment is still safe, rather than
// where signature files are cleaned up on worker threads.
constexpr const char* kSignatureMarkers[] = {"TESSARY_FOUND_SIGNATURES", "TESSARY_SIGNATURE_SOURCE"};

}  // namespace

void PrepareProcess() {
  // Decided once for the whole process: a reader that goes away (a closed
  // pipe on standard output, a child that stops reading its input) must fail
  // that one write with EPIPE, which the writer reports, not end the process
  // before the temporary files are removed. Children get the default back
  // (RunProcess resets every signal).
  ::signal(SIGPIPE, SIG_IGN);

  for (const char* name : kSignatureMarkers) {
    if (auto s = environment::Unset(name); !s)
      QuietDiagnostics()->always(std::string("Warning: Failed to unset ") + name + ": " + s.error().message() + "\n");
  }
  // The ZIP reader turns every entry's DOS time into a calendar time; with TZ
  // unset the C library looks at /etc/localtime again for each one (a
  // system call per entry of every archive). Naming the same zone once lets
  // it load the file once.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  environment::TakeSnapshot();
}

}  // namespace tessary::cli
