#include "analyzer/archive_support.h"

#include <exception>
#include <system_error>
#include <thread>

#include "platform/writer.h"

namespace tessary::analyzer {

void printVerbose(const Analyzer& analyzer, std::string_view text) {
  if (analyzer.verbose()) Stdout().write(text);
}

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
