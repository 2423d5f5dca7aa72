/*
 * Builds the command line's ready-made user errors by filling a UserError record and wrapping it
 * in a general error, from which displayError recovers it to print the numbered remedies.
 */
#include "cli/errors.h"

#include "config/endpoints.h"

namespace tessary::cli {

std::string UserError::text() const { return Details.empty() ? Message : Message + ": " + Details; }

// Cause goes in twice: inside the copied record, where structuredBlock reads it, and as the typed
// error's own cause.
tessary::Error UserError::toError() const { return tessary::Error::Typed(*this, text(), Cause); }

tessary::Error ErrOrvcliNotFound() {
  UserError e;
  e.Type = ErrorType::ErrorTypeToolNotFound;
  e.Message = "Required tool 'orvcli' not found";
  e.Remediation = {"Install orvcli from " + endpoints::OrvcliInstallGuideURL(),
                   "After installation, run 'orvcli auth login'",
                   "Then use '--parent your-organization' when running tessary"};
  return e.toError();
}

tessary::Error ErrNotAuthenticated(tessary::Error cause) {
  UserError e;
  e.Type = ErrorType::ErrorTypeNotAuthenticated;
  e.Message = "Not authenticated with Orvane";
  e.Remediation = {"Run 'orvcli auth login' to authenticate",
                   "Then use '--parent your-organization' when running tessary"};
  // Must be set before toError, which copies the record; displayed only in verbose mode.
  e.Cause = std::move(cause);
  return e.toError();
}

}  // namespace tessary::cli
