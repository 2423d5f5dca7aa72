#pragma once
// Standard Base64 (RFC 4648 alphabet, padded), as signatures and certificates
// are published: line breaks inside the text are ignored when decoding.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary::verify {

// Fails with "illegal base64 data at input byte N" (N counts from 0 in `text`).
Expected<std::string> DecodeBase64(std::string_view text);

}  // namespace tessary::verify
