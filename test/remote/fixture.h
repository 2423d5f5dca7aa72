#pragma once
// Shared set-up of the remote tests: a private temporary directory (so tests
// can prove nothing is left behind), no proxy, CA or API-key settings from the
// machine, and small helpers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/http_server.h"
#include "support/testenv.h"

namespace tessary::testing {

class RemoteTest : public ::testing::Test {
protected:
  RemoteTest() {
    env_.set("TMPDIR", dir_.tmp());
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                          "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "ARTIFACT_API_KEY", "JFROG_API_KEY",
                          "CLOUDSMITH_API_KEY", "ORVCLI_AUTH_TOKEN", "TESSARY_ECOSYSTEMS_URL",
                          "TESSARY_CLOUDSMITH_DOWNLOAD_URL", "TESSARY_FOUND_SIGNATURES", "TESSARY_SIGNATURE_SOURCE"})
      env_.unset(n);
  }

  // Names left in the temporary directory.
  std::vector<std::string> leftovers() const { return dir_.leftovers(); }
  // The name of the directory holding `path`, relative to the temporary directory.
  std::string tempDirOf(const std::string& path) const {
    return std::filesystem::path(path).parent_path().filename().string();
  }

  TestDir dir_;
  ScopedEnv env_;
};

inline bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace tessary::testing
