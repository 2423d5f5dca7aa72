#pragma once
// The layers of a loaded container image: each unpacked by the external tar
// into a directory of its own below a private extraction root, walked for
// nested archives and Python environments, which are analysed and recorded
// as nested results of the image's result.

#include <cstdint>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/python_env.h"
#include "image/layer.h"

namespace tessary::analyzer {

// Layers above this stored size are streamed into tar; smaller ones, and
// those of unknown (negative) size, go through a temporary file.
inline constexpr int64_t kStreamedLayerThreshold = 100 * 1024 * 1024;
bool streamsLayer(int64_t storedSize);

// Unpacks and scans every layer of `image`, appending to `result`. Fails only
// when the extraction root, a layer directory or the layer list cannot be had,
// or when `ctx` ended; the root is gone when it returns, whatever the outcome.
Expected<std::vector<PythonVerificationSummary>> analyzeImageLayers(Analyzer& analyzer, const Ctx& ctx,
                                                                    const image::Image& image, Result& result);

// Whether a failed tar run was refused only member by member (hostile or
// unprivileged members), so that what it did unpack counts; `refusals` gets
// the refusing lines.
bool onlyMemberRefusals(const std::string& tarStderr, std::string& refusals);

}  // namespace tessary::analyzer
