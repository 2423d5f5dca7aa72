#pragma once
// Text made safe for URIs: percent-encoding, and file paths as URI references.

#include <string>
#include <string_view>

namespace tessary::uri {

// `s` with every byte but ASCII letters, digits and "-._~" (and those of
// `keep`) written as %XX (upper-case hex).
std::string PercentEncode(std::string_view s, std::string_view keep = {});

// A local path as a URI reference: "file://" and the encoded path for an
// absolute path, else the encoded relative reference ("build/app%20v1.war").
std::string FromPath(std::string_view path);

}  // namespace tessary::uri
