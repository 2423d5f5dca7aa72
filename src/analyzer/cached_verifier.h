#pragma once
// A Verifier that answers from the verdict cache what `cosign` already
// verified: the same blob, signature and certificate (or bundle) bytes with
// the same expected identity and issuer. Only verified outcomes are kept; a
// rejection is asked of `cosign` again.

#include <memory>

#include "verify/verifier.h"

namespace tessary::analyzer {

class VerdictCache;

std::shared_ptr<verify::Verifier> NewCachedVerifier(std::shared_ptr<verify::Verifier> inner,
                                                    std::shared_ptr<VerdictCache> cache,
                                                    std::shared_ptr<const Diagnostics> diagnostics);

// The SHA-256 of a file's bytes (lower-case hex).
Expected<std::string> FileSHA256(const std::string& path);

}  // namespace tessary::analyzer
