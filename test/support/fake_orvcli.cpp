/*
 * Turns the options into a shell script installed as a program named orvcli, and reads back the
 * log that script keeps. Options are settled while the script is generated, so they stay fixed for
 * its later runs. The script logs its arguments before it sleeps or checks the login, so refused
 * calls are counted too.
 */
#include "support/fake_orvcli.h"

#include <sstream>

namespace tessary::testing {
namespace {

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot appear inside single quotes, so it closes the string, adds an escaped
    // quote and reopens: a'b becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string WriteFakeOrvcli(const TestDir& dir, const FakeOrvcliOptions& o) {
  std::string orgs = o.organizationsJson;
  if (orgs.empty()) {
    // The default {"acme"} gives {"items": [{"name": "acme", "id": "id-0"}]}.
    orgs = "{\"items\": [";
    for (size_t i = 0; i < o.organizations.size(); ++i) {
      if (i) orgs += ", ";
      orgs += "{\"name\": \"" + o.organizations[i] + "\", \"id\": \"id-" + std::to_string(i) + "\"}";
    }
    orgs += "]}";
  }
  std::ostringstream s;
  s << "#!/bin/sh\n"
    << "echo \"$*\" >> " << shellQuote(dir.path() + "/orvcli.log") << "\n"
    << "sleep " << o.sleepSeconds << "\n";
  if (!o.loggedIn) s << "echo 'Error: not authenticated, run orvcli auth login' >&2\nexit 1\n";
  // Only the first two arguments choose the answer, so "iam organizations list" takes the 'iam
  // organizations' branch.
  s << "case \"$1 $2\" in\n"
    << "  'auth status') " << (o.statusFails ? "echo 'Error: token expired' >&2; exit 1" : "echo 'Logged in'; exit 0")
    << " ;;\n"
    << "  'iam organizations') printf '%s\\n' " << shellQuote(orgs) << "; exit 0 ;;\n"
    << "  'auth pull-token') ";
  if (!o.pullTokenStderr.empty()) s << "printf '%s\\n' " << shellQuote(o.pullTokenStderr) << " >&2; exit 1 ;;\n";
  else if (!o.pullTokenJson.empty())
    s << "printf '%s\\n' " << shellQuote(o.pullTokenJson) << "; exit 0 ;;\n";
  else
    s << "printf '%s\\n' " << shellQuote("{\"identity_id\": \"" + o.identity + "\", \"token\": \"" + o.token + "\"}")
      << "; exit 0 ;;\n";
  s << "esac\necho \"unknown command: $*\" >&2\nexit 2\n";
  return dir.writeProgram("orvcli", s.str());
}

std::vector<std::string> FakeOrvcliCalls(const TestDir& dir) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir.path() + "/orvcli.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tessary::testing
