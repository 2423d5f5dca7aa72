/*
 * Copies text in one forward pass, swapping only the values of parameters whose names look secret.
 * The outer loop looks for "?" or "#"; the inner one then takes names and values until the URL
 * ends.
 */
#include "platform/url_secrets.h"

#include <cctype>

namespace tessary {
namespace {

constexpr std::string_view kMasked = "xxxxx";

// Where a URL quoted in running text ends.
bool endsURL(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

}  // namespace

bool SecretLookingParameter(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matched anywhere in the name, so "design" (through "sig") and "monkey" (through "key") count
  // as well.
  for (std::string_view word : {"sig", "token", "secret", "pass", "pwd", "credential", "key", "auth", "session"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskURLSecrets(std::string_view text) {
  auto endsName = [](char c) { return endsURL(c) || c == '=' || c == '&' || c == ';' || c == '#'; };
  // Unlike a name, a value may hold "=": in "token=ab==" all of "ab==" is the value and gets
  // masked.
  auto endsValue = [](char c) { return endsURL(c) || c == '&' || c == ';' || c == '#'; };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    out += c;
    if (c != '?' && c != '#') continue;
    // Parameters follow, "name=value" joined by "&" or ";", until the URL
    // ends; a "#" starts the fragment's.
    while (i < text.size() && !endsURL(text[i])) {
      const size_t nameStart = i;
      while (i < text.size() && !endsName(text[i])) ++i;
      const std::string_view name = text.substr(nameStart, i - nameStart);
      out.append(name);
      if (i < text.size() && text[i] == '=') {
        out += text[i++];
        const size_t valueStart = i;
        while (i < text.size() && !endsValue(text[i])) ++i;
        const std::string_view value = text.substr(valueStart, i - valueStart);
        // An empty value stays empty, and a name without "=" does not get here: "?token=&v=1"
        // comes out unchanged.
        out.append(!value.empty() && SecretLookingParameter(name) ? kMasked : value);
      }
      // The character that ends the URL is left for the outer loop to copy.
      if (i >= text.size() || endsURL(text[i])) break;
      out += text[i++];  // "&", ";" or "#"
    }
  }
  return out;
}

}  // namespace tessary
