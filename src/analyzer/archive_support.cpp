#include "analyzer/archive_support.h"

#include <exception>
#include <system_error>
#include <thread>

namespace tessary::analyzer {

Error runOnFreshStack(const std::function<void()>& fn) {
  try {
    std::thread worker(fn);
    worker.join();
    return {};
  } catch (const std::system_error& e) {
    return Error::New(std::string("failed to start thread: ") + e.what());
  }
}

}  // namespace tessary::analyzer
