/*
 * Turns counts of failed vendor lookups into text for people. The same two message builders serve
 * both outputs: errors attached to one result, counted between two snapshots, and warnings on
 * standard error, counted over the whole run. The count is therefore passed apart from the trouble
 * record, which supplies only the last status and cause.
 */
#include "cli/vendor_trouble.h"

#include "platform/http.h"
#include "platform/terminal.h"
#include "platform/writer.h"

namespace tessary::cli {
namespace {

constexpr const char* kRefusedFix =
    "Check the token (--token, ORVCLI_AUTH_TOKEN or --token-file) or run 'orvcli auth status'";
constexpr const char* kUnreachableFix = "Check --ecosystems-url and the network (proxy, DNS, firewall)";

std::string lookups(int n) { return std::to_string(n) + (n == 1 ? " lookup" : " lookups"); }

// A status above 0 is shown as such, for example "HTTP 401"; otherwise the last cause explains why
// there were no credentials.
std::string refusal(const remote::LookupTrouble& t) {
  return t.lastStatus > 0 ? "HTTP " + std::to_string(t.lastStatus) : "no credentials: " + http::RedactURL(t.lastCause);
}

std::string refusedText(const remote::LookupTrouble& t, int n, const std::string& url) {
  return "the vendor's repository at " + http::RedactURL(url) + " refused " + lookups(n) + " (" + refusal(t) + ")";
}

std::string unreachableText(const remote::LookupTrouble& t, int n, const std::string& url) {
  return "the vendor's repository at " + http::RedactURL(url) + " could not be reached for " + lookups(n) + " (" +
         http::RedactURL(t.lastCause) + ")";
}

}  // namespace

// The counters are running totals, so the difference belongs to this artifact: 2 refused before
// and 5 after report 3 lookups. The status and cause quoted come from the later snapshot.
void AttachVendorTrouble(const remote::LookupTrouble& before, const remote::LookupTrouble& after,
                         const std::string& artifact, const std::string& repositoryURL, analyzer::Result& result) {
  if (int refused = after.refused - before.refused; refused > 0)
    result.VerificationErrors.push_back(
        {"authentication", refusedText(after, refused, repositoryURL), kRefusedFix, artifact});
  if (int unreachable = after.unreachable - before.unreachable; unreachable > 0)
    result.VerificationErrors.push_back(
        {"network", unreachableText(after, unreachable, repositoryURL), kUnreachableFix, artifact});
}

void ReportVendorTrouble(const remote::LookupTrouble& run, const std::string& repositoryURL) {
  std::string out;
  if (run.refused > 0)
    out += "Warning: " + refusedText(run, run.refused, repositoryURL) + ": " + kRefusedFix +
           "; the artifacts concerned are reported unproven\n";
  if (run.unreachable > 0)
    out += "Warning: " + unreachableText(run, run.unreachable, repositoryURL) + ": " + kUnreachableFix +
           "; the artifacts concerned are reported unproven\n";
  // Both warnings leave in a single write, and a failure to write them is ignored.
  if (!out.empty()) (void)Stderr().write(terminal::SanitizeLines(out));
}

}  // namespace tessary::cli
