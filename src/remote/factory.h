#pragma once
// Builds the fetcher that matches a remote artifact reference.

#include <memory>
#include <string>

#include "platform/duration.h"
#include "platform/error.h"
#include "remote/fetcher/interface.h"

namespace tessary::remote {

Expected<std::unique_ptr<fetcher::ArtifactFetcher>> CreateFetcher(const std::string& reference, Duration timeout,
                                                                    uint64_t maxBytes = 0);

}  // namespace tessary::remote
