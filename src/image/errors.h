#pragma once
// Typed failures of the image layer. Callers decide on the kind, never on
// the text; the texts still read like the services' own ("401 Unauthorized",
// "not found", "No such image") for people and logs.

#include <string>

#include "platform/error.h"

namespace tessary::image {

enum class ErrorKind {
  Unauthorized,  // the registry or its token service refused the credentials (or their absence)
  NotFound,      // repository, tag, digest or platform not found at the source
  NotInDaemon,   // the Docker daemon does not hold the image
  NoPlatform,    // the image exists, but not for the platform asked
  Other,         // everything else: transport, corrupt data, digest mismatch, bad input
};

// Payload carried by every typed failure of this layer.
struct ImageError {
  ErrorKind kind = ErrorKind::Other;
};

// A failure of `kind` with `text`, keeping `cause` in the chain.
Error MakeError(ErrorKind kind, std::string text, Error cause = {});

// The kind of the first typed failure in the chain; Other when there is none.
ErrorKind KindOf(const Error& err);

}  // namespace tessary::image
