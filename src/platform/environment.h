#pragma once
// The process environment, read once into a snapshot. getenv is not safe
// while anything changes the environment, and worker threads read it (search
// path, proxies, certificate authorities, API keys), so every reader uses the
// snapshot and the environment itself only changes before any thread starts.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary::environment {

// The variable's value in the snapshot; "" when it is unset. Safe on any
// thread. The first call takes the snapshot when nothing has yet.
std::string Get(std::string_view name);

// Reads the process environment into the snapshot again. The program calls it
// at start-up, before any thread starts; tests that change the environment
// in-process call it after each change.
void TakeSnapshot();

// Sets `name` to `value` in the process environment (so children inherit
// it) and in the snapshot. Only before worker threads start; fails as setenv
// does.
Status Set(const std::string& name, const std::string& value);

// Removes `name` from the process environment and from the snapshot. Only at
// start-up, before any thread starts; fails as unsetenv does.
Status Unset(const std::string& name);

}  // namespace tessary::environment
