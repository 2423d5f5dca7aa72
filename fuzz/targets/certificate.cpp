// Certificate loading (PEM, DER, or Base64 of either) and the Base64 decoder
// beneath it: a certificate with its DER, or an error.
#include "../support.h"
#include "platform/base64.h"
#include "verify/certificate.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tessary::fuzz::AsText(data, size);
  if (auto cert = tessary::verify::loadCertificate(text)) {
    Check(!cert->Der.empty(), "a certificate without its DER encoding");
    // A certificate read once reads the same from its own DER.
    auto again = tessary::verify::loadCertificate(cert->Der);
    Check(again.has_value() && again->Der == cert->Der, "a certificate's DER does not load back");
  } else {
    Check(!cert.error().message().empty(), "an error without a text");
  }
  if (auto decoded = tessary::DecodeBase64(text)) {
    Check(decoded->size() <= size, "Base64 decoded to more bytes than its text");
  }
  return 0;
}
