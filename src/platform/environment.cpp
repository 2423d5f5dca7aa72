#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/errno.h"

extern char** environ;

namespace tessary::environment {
namespace {

using Variables = std::unordered_map<std::string, std::string>;

// Readers copy the pointer under the lock and look up without it; a new
// snapshot replaces the map as a whole, so a reader never sees one half-built.
std::mutex mu;
std::shared_ptr<const Variables> snapshot;

std::shared_ptr<const Variables> readProcessEnvironment() {
  auto vars = std::make_shared<Variables>();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The first definition wins, as getenv finds it.
    vars->emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return vars;
}

std::shared_ptr<const Variables> current() {
  std::lock_guard lock(mu);
  if (!snapshot) snapshot = readProcessEnvironment();
  return snapshot;
}

}  // namespace

std::string Get(std::string_view name) {
  auto vars = current();
  auto it = vars->find(std::string(name));
  return it == vars->end() ? std::string() : it->second;
}

void TakeSnapshot() {
  auto vars = readProcessEnvironment();
  std::lock_guard lock(mu);
  snapshot = std::move(vars);
}

Status Set(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Fail(ErrnoText(errno));
  TakeSnapshot();
  return {};
}

Status Unset(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return Fail(ErrnoText(errno));
  TakeSnapshot();
  return {};
}

}  // namespace tessary::environment
