#pragma once
// Secrets that ride in URLs' queries and fragments: a pre-signed link's
// signature and credential, an access token, an API key. They are masked the
// way a URL's password is, wherever a URL may be shown.

#include <string>
#include <string_view>

namespace tessary {

// Whether a query or fragment parameter of this name carries a secret: a
// signature (X-Amz-Signature, X-Goog-Signature, Azure's sig), a token, a key,
// a credential, a password, a session. Masking a harmless one costs nothing.
bool SecretLookingParameter(std::string_view name);

// `text` with the value of every secret-looking parameter of every query
// ("?…") and fragment ("#…") in it replaced by "xxxxx":
// "https://h/a.jar?X-Amz-Signature=ab12&v=1" gives
// "https://h/a.jar?X-Amz-Signature=xxxxx&v=1". A value ends at "&", ";",
// "#", blanks, quotes or angle brackets, so URLs quoted in messages are
// masked and the words around them kept.
std::string MaskURLSecrets(std::string_view text);

}  // namespace tessary
