#pragma once
// JFrog Artifactory: the API key, when there is one, goes as a Bearer token.

#include "remote/fetcher/interface.h"

namespace tessary::remote::fetcher {

class JFrogFetcher final : public BaseArtifactFetcher {
public:
  using BaseArtifactFetcher::BaseArtifactFetcher;
  Status Fetch(const Ctx& ctx, const std::string& destPath, const Diagnostics& diagnostics) override;
};

}  // namespace tessary::remote::fetcher
