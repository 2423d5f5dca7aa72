#pragma once
// Typed analysis errors and their categorisation into VerificationError
// records with a remediation. Each type travels as the payload of a
// tessary::Error (toError), so Error::find<T>() locates it anywhere in a
// wrapped chain; the cause, when there is one, continues the chain.

#include <string>

#include "analyzer/result.h"
#include "platform/error.h"

namespace tessary::analyzer {

struct AuthenticationError {
  std::string Message;
  std::string text() const;  // the Message
  tessary::Error toError() const;
};

struct NetworkError {
  std::string URL;
  tessary::Error Cause;
  std::string text() const;  // "network error accessing <URL>: <cause>" or "network error: <cause>"
  tessary::Error toError() const;
};

struct TimeoutError {
  std::string Operation;
  std::string Duration;      // as text, e.g. "5m0s"
  std::string text() const;  // "<op> timed out after <duration>" or "<op> timed out"
  tessary::Error toError() const;
};

struct CertificateError {
  std::string Message;
  tessary::Error Cause;
  std::string text() const;  // "certificate error: <message>[: <cause>]"
  tessary::Error toError() const;
};

struct ChecksumMismatchError {
  std::string LocalChecksum;
  std::string RemoteChecksum;
  std::string Algorithm;
  std::string Path;
  // "checksum mismatch for <path>: local <12 chars>... != remote <12 chars>... (<algorithm>)"
  std::string text() const;
  tessary::Error toError() const;
};

struct ProxyArtifactDownloadError {
  std::string Artifact;
  tessary::Error Cause;
  std::string text() const;  // "failed to download <artifact> from Orvane repository: <cause>"
  // What the user can do, judged from the cause (401, 404, anything else).
  std::string Remediation() const;
  tessary::Error toError() const;
};

struct ChecksumCalculationError {
  std::string Path;
  tessary::Error Cause;
  std::string text() const;  // "failed to calculate checksum for <path>: <cause>"
  tessary::Error toError() const;
};

// Turns an analysis failure into a record for the report: typed errors
// anywhere in the chain first, then the failure text.
VerificationError categorizeVerificationError(const tessary::Error& err, const std::string& path);

}  // namespace tessary::analyzer
