#include <string>

#include "cli/errors.h"
#include "config/store.h"
#include "platform/writer.h"

namespace tessary::cli {
namespace {

bool isVerbose() { return config::GlobalStore().getBool("verbose"); }

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

std::string structuredBlock(const Error& e) {
  std::string out = "Error: " + e.Message + "\n";
  if (!e.Details.empty()) out += "\n" + e.Details + "\n";
  if (!e.Remediation.empty()) {
    out += "\nTo fix this:\n";
    for (size_t i = 0; i < e.Remediation.size(); ++i) out += std::to_string(i + 1) + ". " + e.Remediation[i] + "\n";
  }
  if (e.Cause && isVerbose()) out += "\nDebug info: " + e.Cause.message() + "\n";
  return out;
}

// Well-known failures explained by their text; the rows are tried in order.
std::string textBlock(const std::string& text) {
  if (containsAny(text, {"No organization found"}))
    return "Error: Invalid parent organization\n\n"
           "The specified organization was not found.\n"
           "Run 'orvcli iam organizations list' to see available organizations.\n";
  if (containsAny(text, {"connection refused", "no such host", "dial tcp", "i/o timeout"}))
    return "Error: Network connectivity issue\n\n"
           "Unable to connect to required services. Please check:\n"
           "1. Your internet connection\n"
           "2. Any firewall or proxy settings\n"
           "3. If the service is temporarily unavailable, try again later\n";
  if (containsAny(text, {"401", "403", "unauthorized", "forbidden"}))
    return "Error: Authentication failed with Orvane services\n\n"
           "This may be due to:\n"
           "1. Expired orvcli credentials - run 'orvcli auth login'\n"
           "2. Invalid parent organization - check with 'orvcli iam organizations list'\n"
           "3. Missing required permissions for the specified organization\n";
  if (containsAny(text, {"resource temporarily unavailable"}))
    return "Error: System resources exhausted\n\n"
           "This typically happens when verifying many artifacts in parallel.\n"
           "Try:\n"
           "1. analyzing fewer artifacts at once\n"
           "2. analyzing large archives one per run, so fewer nested archives are verified at the same time\n";
  std::string out = "Error: " + text + "\n";
  if (!isVerbose()) out += "\nRun with -v for more details\n";
  return out;
}

}  // namespace

void displayError(const tessary::Error& err) {
  if (!err) return;
  const Error* structured = err.find<Error>();
  Stderr().write(structured ? structuredBlock(*structured) : textBlock(err.message()));
}

}  // namespace tessary::cli
