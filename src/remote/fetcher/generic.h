#pragma once
// A plain HTTP(S) server: no credentials are ever sent.

#include "remote/fetcher/interface.h"

namespace tessary::remote::fetcher {

class GenericFetcher final : public BaseArtifactFetcher {
public:
  using BaseArtifactFetcher::BaseArtifactFetcher;
  Status Fetch(const Ctx& ctx, const std::string& destPath, const Diagnostics& diagnostics) override;
};

}  // namespace tessary::remote::fetcher
