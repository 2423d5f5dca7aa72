#pragma once
// User-facing errors: a headline, details, numbered remedies and an optional
// cause, shown by displayError as a block on standard error.

#include <string>
#include <vector>

#include "platform/error.h"

namespace tessary::cli {

enum class ErrorType { ErrorTypeToolNotFound = 0, ErrorTypeNotAuthenticated = 1 };

// Named apart from tessary::Error so that code in tessary::cli reaches the
// general error type by its plain name.
struct UserError {
  ErrorType Type = ErrorType::ErrorTypeToolNotFound;
  std::string Message;
  std::string Details;
  std::vector<std::string> Remediation;
  tessary::Error Cause;

  // Message, or "Message: Details" when there are details.
  std::string text() const;
  // As an error value that carries this record (find<cli::UserError>() recovers it).
  tessary::Error toError() const;
};

// "Required tool 'orvcli' not found".
tessary::Error ErrOrvcliNotFound();
// "Not authenticated with Orvane", with the status command's failure as cause.
tessary::Error ErrNotAuthenticated(tessary::Error cause);

// Whether the command framework prints the error's own "Error:" line after
// the block (it does when the error ends the command).
enum class ErrorLineFollows { Yes, No };

// Prints the block for `err` on standard error; nothing for no error. The
// block is chosen from the error's own words: the user's `paths` and any
// path in the text are left out of the match. When the framework's line will
// not follow, an explained block ends with the error text.
// Each of the user's `paths` that a lower layer quoted is shown with its
// URL's password masked.
void displayError(const tessary::Error& err, const std::vector<std::string>& paths = {},
                  ErrorLineFollows follows = ErrorLineFollows::Yes);

// `err` as the framework's "Error:" line may print it: the same error, or,
// when its text quotes one of `paths` holding a password, a plain error of
// the text with the password masked.
tessary::Error WithPathsRedacted(const tessary::Error& err, const std::vector<std::string>& paths);

}  // namespace tessary::cli
