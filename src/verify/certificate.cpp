/*
 * Extracts an X.509 certificate from bytes that may be PEM, DER or the Base64 text of either, and
 * returns its DER encoding with its subject and issuer names. The wrappings are peeled in a fixed
 * order: Base64, then the PEM block, then the DER parse by OpenSSL. A layer that does not apply
 * leaves the bytes unchanged, so the DER parser has the last word on whether the input is a
 * certificate.
 */
#include "verify/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "platform/strings.h"
#include "platform/base64.h"

namespace tessary::verify {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Keeps raw DER out of the Base64 step: a certificate with 256 to 65535 content bytes begins 0x30
// 0x82, and 0x82 is 130, so it is not ASCII. Without the cast, a signed char would hold -126 and
// pass.
bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 128) return false;
  return true;
}

struct PemBlock {
  std::string type;
  std::string bytes;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes the block whose "-----BEGIN " starts at `begin`; nullopt when it is
// malformed (the caller then looks for the next one).
std::optional<PemBlock> decodePemAt(std::string_view data, size_t begin) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t typeStart = begin + kBegin.size();
  size_t lineEnd = data.find('\n', typeStart);
  if (lineEnd == std::string_view::npos) return std::nullopt;
  // In a CRLF file this line still ends in "\r"; unless that is trimmed, the test for the closing
  // dashes fails.
  std::string_view typeLine = data.substr(typeStart, lineEnd - typeStart);
  while (!typeLine.empty() && isBlank(typeLine.back())) typeLine.remove_suffix(1);
  if (!strings::HasSuffix(typeLine, "-----")) return std::nullopt;
  std::string type(typeLine.substr(0, typeLine.size() - 5));

  std::string endMarker = "-----END " + type + "-----";
  size_t endPos = data.find(endMarker, lineEnd + 1);
  if (endPos == std::string_view::npos) return std::nullopt;
  std::string_view body = data.substr(lineEnd + 1, endPos - (lineEnd + 1));

  // Optional "Key: value" header lines, ended by a blank line.
  if (auto firstLineEnd = body.find('\n');
      firstLineEnd != std::string_view::npos && body.substr(0, firstLineEnd).find(':') != std::string_view::npos) {
    size_t blank = body.find("\n\n");
    if (blank == std::string_view::npos) blank = body.find("\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    // `blank` is the newline that ends the last header line; the rest of the blank line is dropped
    // with the other whitespace below.
    body = body.substr(blank + 1);
  }
  std::string compact;
  compact.reserve(body.size());
  for (char c : body)
    if (!isBlank(c)) compact += c;
  auto decoded = DecodeBase64(compact);
  if (!decoded) return std::nullopt;
  return PemBlock{std::move(type), std::move(*decoded)};
}

// The first well-formed PEM block, if any.
std::optional<PemBlock> firstPemBlock(std::string_view data) {
  size_t pos = 0;
  while (true) {
    size_t at;
    if (pos == 0 && strings::HasPrefix(data, "-----BEGIN ")) {
      at = 0;
    } else {
      at = data.find("\n-----BEGIN ", pos);
      if (at == std::string_view::npos) return std::nullopt;
      ++at;
    }
    if (auto block = decodePemAt(data, at)) return block;
    // Stepping past the rejected marker makes each retry start further on, so the loop ends.
    pos = at + 1;
  }
}

std::string rfc2253(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // RFC 2253 form, keeping UTF-8 characters as they are instead of \XX escapes.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which is not zero-terminated, so the text is
  // copied by length before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string{};
}

std::string opensslReason() {
  // Takes the oldest queued error, which is why loadCertificate empties the queue before it starts
  // parsing.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return std::string("x509: malformed certificate") + (reason ? std::string(" (") + reason + ")" : "");
}

}  // namespace

Expected<Certificate> loadCertificate(std::string_view data) {
  std::string bytes(data);

  // Base64 text of a PEM ("LS0t" is "---") or of a DER certificate ("MII").
  if (isAscii(bytes) &&
      (strings::HasPrefix(bytes, "LS0t") || strings::HasPrefix(bytes, "MIIC") || strings::HasPrefix(bytes, "MII"))) {
    if (auto decoded = DecodeBase64(bytes); decoded && !decoded->empty()) bytes = std::move(*decoded);
  }

  if (auto block = firstPemBlock(bytes); block && block->type == "CERTIFICATE") bytes = std::move(block->bytes);

  // One or more concatenated DER certificates; all must parse, the first is returned.
  ERR_clear_error();
  std::unique_ptr<X509, X509Free> first;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char* start = p;
    // d2i_X509 moves `p` past the bytes it consumed: two certificates of 900 and 1100 bytes take
    // it from offset 0 to 900 to 2000, which is `end`.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (!cert || p <= start) {
      X509_free(cert);
      Error cause = Error::New(opensslReason());
      return Fail(Error::WithCause("failed to parse certificate: " + cause.message(), cause));
    }
    if (!first)
      first.reset(cert);
    else
      X509_free(cert);
  }
  // Only empty input gets here without a certificate; other input has either set `first` or failed
  // above.
  if (!first) return Fail("no certificates found in provided data");

  Certificate out;
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free; if encoding
  // fails, Der stays empty.
  int derLen = i2d_X509(first.get(), &der);
  if (derLen > 0) out.Der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  out.Subject = rfc2253(X509_get_subject_name(first.get()));
  out.Issuer = rfc2253(X509_get_issuer_name(first.get()));
  return out;
}

}  // namespace tessary::verify
