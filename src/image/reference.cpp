/*
 * Splits an image reference into registry, repository, tag and digest, checks each piece against
 * its grammar and fills in Docker's defaults; the Reference methods print the result in long or
 * short form and map Docker Hub to its API host and credential key. ParseReference peels from the
 * right, digest first, then tag, and then decides whether the first component is a registry. The
 * validators each see one piece already cut out and answer yes or no, while ParseReference words
 * the failure.
 */
#include "image/reference.h"

#include <cctype>

#include "image/errors.h"
#include "platform/strings.h"

namespace tessary::image {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// One path component: lower-case letters and digits, joined by ".", "_", "__"
// or runs of "-" (the grammar of the distribution project).
bool validComponent(std::string_view c) {
  // With both ends known to be letters or digits, every separator the loop meets lies between two
  // of them. In "my__app" the run that starts at index 2 is "__" and passes; in "a-.b" the run is
  // "-.", a mixture, and fails.
  if (c.empty() || !isLowerAlnum(c.front()) || !isLowerAlnum(c.back())) return false;
  for (size_t i = 0; i < c.size();) {
    if (isLowerAlnum(c[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < c.size() && !isLowerAlnum(c[j])) ++j;
    std::string_view sep = c.substr(i, j - i);
    bool ok = sep == "." || sep == "_" || sep == "__" || sep.find_first_not_of('-') == std::string_view::npos;
    if (!ok) return false;
    i = j;
  }
  return true;
}

// host[:port], host being DNS labels joined by "." or a bracketed IPv6 address.
bool validDomain(std::string_view d) {
  std::string_view host = d, port;
  if (!d.empty() && d.front() == '[') {
    auto close = d.find(']');
    if (close == std::string_view::npos) return false;
    host = d.substr(1, close - 1);
    std::string_view rest = d.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    if (!rest.empty() && port.empty()) return false;
  } else {
    // The split is at the first colon, so "a:1:2" leaves "1:2" as the port and fails the digit
    // test below. A colon with nothing after it is refused here, since an empty port would pass
    // that loop unseen.
    if (auto colon = d.find(':'); colon != std::string_view::npos) {
      host = d.substr(0, colon);
      port = d.substr(colon + 1);
      if (port.empty()) return false;
    }
    for (auto label : strings::Split(host, ".")) {
      if (label.empty() || !isAlnum(label.front()) || !isAlnum(label.back())) return false;
      for (char c : label)
        if (!isAlnum(c) && c != '-') return false;
    }
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool validTag(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  auto word = [](char c) { return isAlnum(c) || c == '_'; };
  if (!word(t.front())) return false;
  for (char c : t)
    if (!word(c) && c != '.' && c != '-') return false;
  return true;
}

bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Error invalid(std::string_view text, const std::string& why) {
  return MakeError(ErrorKind::Other, "invalid reference \"" + std::string(text) + "\": " + why);
}

}  // namespace

bool IsValidDigest(std::string_view digest) {
  if (strings::HasPrefix(digest, "sha256:")) return digest.size() == 7 + 64 && isHex(digest.substr(7));
  if (strings::HasPrefix(digest, "sha512:")) return digest.size() == 7 + 128 && isHex(digest.substr(7));
  return false;
}

std::string Reference::str() const {
  std::string s = registry + "/" + repository;
  if (!tag.empty()) s += ":" + tag;
  if (!digest.empty()) s += "@" + digest;
  return s;
}

std::string Reference::familiar() const {
  std::string name = registry + "/" + repository;
  if (registry == kDockerHubRegistry) {
    name = repository;
    // Cuts the 8 characters of "library/" only when a single name follows: "library/nginx" becomes
    // "nginx", but "library/a/b" stays whole, because "a/b" would parse back as another
    // repository.
    if (strings::HasPrefix(name, "library/") && name.find('/', 8) == std::string::npos) name = name.substr(8);
  }
  if (!tag.empty()) name += ":" + tag;
  if (!digest.empty()) name += "@" + digest;
  return name;
}

std::string Reference::apiHost() const {
  return registry == kDockerHubRegistry ? std::string(kDockerHubHost) : registry;
}

std::string Reference::credentialKey() const {
  return registry == kDockerHubRegistry ? std::string(kDockerHubCredentialKey) : registry;
}

Expected<Reference> ParseReference(std::string_view text) {
  if (text.empty()) return Fail(invalid(text, "empty reference"));
  std::string_view rest = text;
  Reference ref;

  // The digest goes first because it holds a colon of its own, which the tag search below would
  // otherwise take for the start of a tag.
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!IsValidDigest(ref.digest)) return Fail(invalid(text, "invalid digest \"" + ref.digest + "\""));
  }
  auto lastSlash = rest.rfind('/');
  auto colon = rest.rfind(':');
  // A colon before the last slash belongs to a port: in "localhost:5000/app" it stays with the
  // host. Without a slash it starts a tag, so "localhost:5000" alone means repository "localhost"
  // with tag "5000".
  if (colon != std::string_view::npos && (lastSlash == std::string_view::npos || colon > lastSlash)) {
    ref.tag = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    // A trailing colon, as in "nginx:", leaves an empty tag and fails here instead of falling back
    // to "latest".
    if (!validTag(ref.tag)) return Fail(invalid(text, "invalid tag \"" + ref.tag + "\""));
  }
  if (rest.empty()) return Fail(invalid(text, "empty repository name"));

  // The first component is a registry when it looks like a host: it has a
  // dot or a port, is "localhost", or has upper case (no repository may).
  std::string_view name = rest;
  auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    std::string_view first = rest.substr(0, slash);
    bool hasUpper = strings::ToLower(first) != first;
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost" || hasUpper) {
      if (!validDomain(first)) return Fail(invalid(text, "invalid registry \"" + std::string(first) + "\""));
      ref.registry = std::string(first);
      name = rest.substr(slash + 1);
    }
  }
  // Both spellings of Docker Hub become one name, which the comparisons in familiar, apiHost and
  // credentialKey rely on.
  if (ref.registry.empty() || ref.registry == "index.docker.io") ref.registry = std::string(kDockerHubRegistry);
  for (auto component : strings::Split(name, "/")) {
    if (component.empty()) return Fail(invalid(text, "empty path component"));
    if (strings::ToLower(component) != component) return Fail(invalid(text, "repository name must be lowercase"));
    if (!validComponent(component)) return Fail(invalid(text, "invalid path component \"" + component + "\""));
  }
  ref.repository = std::string(name);
  if (ref.registry == kDockerHubRegistry && ref.repository.find('/') == std::string::npos)
    ref.repository = "library/" + ref.repository;
  // Measured after "library/" was added, so the limit covers the full name with its slash, not the
  // text as typed.
  if (ref.registry.size() + 1 + ref.repository.size() > 255) return Fail(invalid(text, "repository name too long"));
  if (ref.tag.empty() && ref.digest.empty()) ref.tag = "latest";
  return ref;
}

}  // namespace tessary::image
