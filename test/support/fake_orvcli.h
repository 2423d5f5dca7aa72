#pragma once
// A stand-in for the vendor CLI `orvcli`, written into a test's bin directory.
// It answers the calls tessary makes and logs each call (one line of
// arguments) to <dir>/orvcli.log so tests can count runs.

#include <string>
#include <vector>

#include "support/testenv.h"

namespace tessary::testing {

struct FakeOrvcliOptions {
  bool loggedIn = true;                              // false: answers "not authenticated" and exits 1
  std::vector<std::string> organizations = {"acme"};  // names for "iam organizations list"
  std::string organizationsJson;                     // raw answer overriding `organizations`
  bool statusFails = false;                          // "auth status" exits 1
  std::string identity = "identity-123";             // "auth pull-token" answer
  std::string token = "pull-token-secret";
  std::string pullTokenStderr;                       // when set: pull-token fails with this text
  std::string pullTokenJson;                         // raw pull-token answer overriding identity/token
  double sleepSeconds = 0;                           // delay before answering
};

// Writes the script and returns its path.
std::string WriteFakeOrvcli(const TestDir& dir, const FakeOrvcliOptions& opts = {});

// Lines logged so far by the fake.
std::vector<std::string> FakeOrvcliCalls(const TestDir& dir);

}  // namespace tessary::testing
