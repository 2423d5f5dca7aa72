#pragma once
// Cloudsmith: the API key, when there is one, goes in the X-Api-Key header.

#include "remote/fetcher/interface.h"

namespace tessary::remote::fetcher {

class CloudsmithFetcher final : public BaseArtifactFetcher {
public:
  using BaseArtifactFetcher::BaseArtifactFetcher;
  Status Fetch(const Ctx& ctx, const std::string& destPath, const Diagnostics& diagnostics) override;
};

}  // namespace tessary::remote::fetcher
