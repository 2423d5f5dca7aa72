#pragma once
// Reading the signing certificate that accompanies a signature.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tessary::verify {

// The parts of an X.509 certificate the verify layer reports.
struct Certificate {
  std::string Der;      // the certificate's DER encoding
  std::string Subject;  // distinguished names in RFC 2253 form ("CN=x,O=y")
  std::string Issuer;
};

// The first certificate in `data`, given as PEM, DER, or the Base64 text of
// either. Fails with "failed to parse certificate: ..." when the bytes are not
// certificates and "no certificates found in provided data" when empty.
Expected<Certificate> loadCertificate(std::string_view data);

}  // namespace tessary::verify
