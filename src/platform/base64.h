#pragma once
// Standard Base64 (RFC 4648 alphabet, padded), as signatures, certificates
// and credentials are written: line breaks inside the text are ignored when
// decoding.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary {

// Fails with "illegal base64 data at input byte N" (N counts from 0 in `text`).
Expected<std::string> DecodeBase64(std::string_view text);

// `bytes` in padded standard Base64, on one line.
std::string EncodeBase64(std::string_view bytes);

}  // namespace tessary
