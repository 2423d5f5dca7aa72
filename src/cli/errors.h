#pragma once
// User-facing errors: a headline, details, numbered remedies and an optional
// cause, shown by displayError as a block on standard error.

#include <string>
#include <vector>

#include "platform/error.h"

namespace tessary::cli {

enum class ErrorType { ErrorTypeToolNotFound = 0, ErrorTypeNotAuthenticated = 1 };

struct Error {
  ErrorType Type = ErrorType::ErrorTypeToolNotFound;
  std::string Message;
  std::string Details;
  std::vector<std::string> Remediation;
  tessary::Error Cause;

  // Message, or "Message: Details" when there are details.
  std::string text() const;
  // As an error value that carries this record (find<cli::Error>() recovers it).
  tessary::Error toError() const;
};

// "Required tool 'orvcli' not found".
tessary::Error ErrOrvcliNotFound();
// "Not authenticated with Orvane", with the status command's failure as cause.
tessary::Error ErrNotAuthenticated(tessary::Error cause);

// Prints the block for `err` on standard error; nothing for no error.
void displayError(const tessary::Error& err);

}  // namespace tessary::cli
