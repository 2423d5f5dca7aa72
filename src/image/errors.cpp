/*
 * Stores an ErrorKind in an error as its ImageError payload and finds it again in the chain.
 */
#include "image/errors.h"

namespace tessary::image {

Error MakeError(ErrorKind kind, std::string text, Error cause) {
  return Error::Typed(ImageError{kind}, std::move(text), std::move(cause));
}

ErrorKind KindOf(const Error& err) {
  const auto* e = err.find<ImageError>();
  return e ? e->kind : ErrorKind::Other;
}

}  // namespace tessary::image
