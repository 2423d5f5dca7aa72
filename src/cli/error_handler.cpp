#include <string>
#include <vector>

#include "cli/errors.h"
#include "config/store.h"
#include "platform/terminal.h"
#include "platform/url_secrets.h"
#include "platform/writer.h"
#include "remote/remote.h"

namespace tessary::cli {
namespace {

bool isVerbose() { return config::GlobalStore().getBool("verbose"); }

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

std::string structuredBlock(const UserError& e) {
  std::string out = "Error: " + e.Message + "\n";
  if (!e.Details.empty()) out += "\n" + e.Details + "\n";
  if (!e.Remediation.empty()) {
    out += "\nTo fix this:\n";
    for (size_t i = 0; i < e.Remediation.size(); ++i) out += std::to_string(i + 1) + ". " + e.Remediation[i] + "\n";
  }
  if (e.Cause && isVerbose()) out += "\nDebug info: " + e.Cause.message() + "\n";
  return out;
}

// The words of an error without the paths in it. A path is whatever the user
// typed (it may hold spaces: "No organization found.zip") or any word with a
// slash, such as a temporary file whose random name can hold "401"; "i/o" in
// "i/o timeout" is the one slashed word the explanations look for.
std::string withoutPaths(std::string text, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.empty()) continue;
    for (size_t at = text.find(p); at != std::string::npos; at = text.find(p, at)) text.erase(at, p.size());
  }
  std::string kept;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(" \t\n", i);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(i, end - i);
    bool isPath = word.find('/') != std::string::npos && word != "i/o";
    if (!isPath) kept += word;
    if (end < text.size()) kept += text[end];
    i = end + 1;
  }
  return kept;
}

// Well-known failures explained by their words, tried in order; empty when
// none applies.
std::string explainedBlock(const std::string& text) {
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
  return {};
}

std::string textBlock(const std::string& text, const std::vector<std::string>& paths, ErrorLineFollows follows) {
  std::string out = explainedBlock(withoutPaths(text, paths));
  if (!out.empty()) {
    // With several paths the run goes on, so nothing else would name the cause.
    if (follows == ErrorLineFollows::No) out += "\nCause: " + text + "\n";
    return out;
  }
  out = "Error: " + text + "\n";
  if (!isVerbose()) out += "\nRun with -v for more details\n";
  return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Every quote of a path in `text` shown as RedactReference shows it; also a
// quote of its URL alone, without the prefix (a parse error gives that); and
// any other URL's secret-looking query values (a redirect's pre-signed link).
std::string redactPaths(std::string text, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::string shown = remote::RedactReference(p);
    if (shown == p) continue;
    replaceAll(text, p, shown);
    const size_t prefix = p.find(':') + 1;
    if (prefix > 0 && shown.compare(0, prefix, p, 0, prefix) == 0) replaceAll(text, p.substr(prefix), shown.substr(prefix));
  }
  return MaskURLSecrets(text);
}

}  // namespace

void displayError(const tessary::Error& err, const std::vector<std::string>& paths, ErrorLineFollows follows) {
  if (!err) return;
  const UserError* structured = err.find<UserError>();
  // Messages quote the user's paths and names from archives: neither may drive the terminal.
  Stderr().write(terminal::SanitizeLines(redactPaths(
      structured ? structuredBlock(*structured) : textBlock(err.message(), paths, follows), paths)));
}

tessary::Error WithPathsRedacted(const tessary::Error& err, const std::vector<std::string>& paths) {
  std::string text = err.message();
  std::string shown = redactPaths(text, paths);
  return shown == text ? err : tessary::Error::New(shown);
}

}  // namespace tessary::cli
