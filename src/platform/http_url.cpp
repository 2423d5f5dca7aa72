// URLs as the HTTP stack reads them: parsing, escaping, masking, resolving
// references, origins, and the proxy the environment selects for a URL.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/environment.h"
#include "platform/http.h"
#include "platform/http_engine.h"
#include "platform/strings.h"
#include "platform/url_secrets.h"

namespace tessary::http {
namespace {

// The cast matters: the character functions take an unsigned char value, and a plain char above
// 0x7f may be negative.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Valid only after isHexDigit has accepted the character: 'F' becomes 'f' - 'a' + 10 = 15.
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The URL goes through RedactURL before it is quoted, so a password written as user:password@ does
// not reach the message.
Error parseError(const std::string& text, const std::string& reason) {
  return Error::New("parse \"" + RedactURL(text) + "\": " + reason);
}

// Percent-decodes `s`; a "%" not followed by two hex digits is an error.
Expected<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist before they are read: "%4" at the end fails, and the message quotes
    // at most the three characters from the "%" on.
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2]))
      return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'; the loop then skips the two digits.
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool validHostByte(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  // strchr also finds the terminating zero of its list, so a zero byte has to be refused first.
  // "%" is accepted because parseHost decodes the name afterwards.
  return c != 0 && std::strchr("-_.~!$&'()*+,;=:[]<>\"%", c) != nullptr;
}

// Splits "host[:port]" (brackets for IPv6) and checks it the way URL parsers do.
Status parseHost(const std::string& host, URL& u) {
  std::string name = host, port;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return Fail("missing ']' in host");
    // The brackets are dropped from the name only: "[::1]:8080" gives hostname "::1" and port
    // "8080", while u.host keeps the text as written.
    name = host.substr(1, close - 1);
    std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("invalid port \"" + rest + "\" after host");
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort) {
    // An empty port, as in "host:", passes this loop and later counts as the scheme's default in
    // effectivePort.
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return Fail("invalid port \":" + port + "\" after host");
  }
  for (char c : name)
    if (!validHostByte(c)) return Fail(std::string("invalid character \"") + c + "\" in host name");
  // Checked while still escaped, decoded after: the character test above sees the raw text, and u
  // is filled only once everything has passed.
  auto decoded = unescape(name);
  if (!decoded) return Fail(decoded.error());
  u.hostname = *decoded;
  u.port = port;
  u.host = host;
  return {};
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string effectivePort(const URL& u) { return u.port.empty() ? defaultPort(u.scheme) : u.port; }

// Schemes are compared as they are because ParseURL has lowered them; hostnames keep their written
// case and are lowered here.
bool sameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && strings::ToLower(a.hostname) == strings::ToLower(b.hostname) &&
         effectivePort(a) == effectivePort(b);
}


// Bytes that may not appear raw in a request line are percent-encoded after

std::string envAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    // The first name with a non-empty value wins, so a variable set to nothing does not hide the
    // next one in the list.
    if (std::string v = environment::Get(n); !v.empty()) return v;
  }
  return "";
}

// An address in network byte order. IPv4 uses the first four bytes, so size() must bound any
// comparison.
struct IPAddr {
  int family = 0;
  unsigned char bytes[16] = {};
  int size() const { return family == AF_INET ? 4 : 16; }
};

// Takes a bare address only: brackets, ports and prefix lengths must be cut off by the caller. No
// value means the text is to be treated as a name.
std::optional<IPAddr> parseIP(const std::string& s) {
  IPAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IPAddr& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, one, 16) == 0;
}

// The caller must make sure that `cidr` contains a "/". An unreadable address, another family or a
// prefix longer than the address matches nothing.
bool inNetwork(const IPAddr& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  char* end = nullptr;
  long bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);
  if (*end || bits < 0 || bits > net->size() * 8) return false;
  for (int i = 0; i < net->size() && bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((ip.bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY / no_proxy exempts the host, with the rules curl and the
// Go and Python stacks share: "*", exact IPs, CIDR ranges, domains that match
// themselves and their subdomains (".example.com" only subdomains), optional ports.
bool exemptFromProxy(const URL& u) {
  std::string host = strings::ToLower(u.hostname);
  auto ip = parseIP(host);
  // Local addresses bypass the proxy whatever the variables say, even when no list is set.
  if (host == "localhost" || (ip && isLoopback(*ip))) return true;
  std::string port = effectivePort(u);
  for (auto entry : strings::Split(envAny({"NO_PROXY", "no_proxy"}), ",")) {
    entry = strings::ToLower(strings::TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      // A range applies only when the URL names an address; host names are not looked up, and a
      // range entry is not tried as a domain.
      if (ip && inNetwork(*ip, entry)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      ehost = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon means "host:port". With two or more, the entry is an IPv6 address
      // without brackets and stays whole in ehost.
      auto colon = entry.find(':');
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
    }
    if (!eport.empty() && eport != port) continue;
    if (auto eip = parseIP(ehost)) {
      // Bytes are compared rather than text, so two spellings of one IPv6 address match. An
      // address entry is then done; it must not go on to the suffix rules.
      if (ip && ip->family == eip->family && std::memcmp(ip->bytes, eip->bytes, static_cast<size_t>(ip->size())) == 0) return true;
      continue;
    }
    // "*.example.com" turns into ".example.com" and so covers subdomains but not the domain
    // itself.
    if (strings::HasPrefix(ehost, "*.")) ehost = ehost.substr(1);
    // A plain domain is matched with a dot put before it, so "example.com" covers "a.example.com"
    // but not "badexample.com".
    if (ehost.front() == '.') {
      if (strings::HasSuffix(host, ehost)) return true;
    } else if (host == ehost || strings::HasSuffix(host, "." + ehost)) {
      return true;
    }
  }
  return false;
}


}  // namespace

namespace engine {

Expected<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  // The deleter releases the handle on each of the early returns below.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail("out of memory");
  // Lets libcurl accept schemes it has no support for; the caller judges the scheme.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, EscapeForWire(base).c_str(), flags); rc != CURLUE_OK)
    return Fail(curl_url_strerror(rc));
  // Setting the URL part a second time on the same handle makes libcurl resolve a relative text
  // against the base already stored, so the base has to go in first.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, EscapeForWire(location).c_str(), flags); rc != CURLUE_OK)
    return Fail(curl_url_strerror(rc));
  char* out = nullptr;
  if (auto rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  // The text belongs to libcurl's allocator: it is copied, then given back with curl_free.
  std::string s = out;
  curl_free(out);
  return s;
}

}  // namespace engine

// The host is given as written, port included, so equal origins can yield different texts. Use
// SameOrigin to compare.
std::string URL::origin() const { return scheme + "://" + host; }

Expected<URL> ParseURL(const std::string& text) {
  for (char ch : text)
    if (auto c = static_cast<unsigned char>(ch); c < 0x20 || c == 0x7f)
      return Fail(parseError(text, "invalid control character in URL"));
  URL u;
  std::string rest = text;
  // The fragment is cut off first, so a "?" or ":" inside it is not taken for a query or a scheme.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(parseError(text, "missing protocol scheme"));
      u.scheme = strings::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Reached at the first colon or the first character no scheme may hold: "/a:b" stops at "/",
    // and u.scheme stays empty.
    break;
  }
  // Cut before the authority is looked for, so "/" and "@" in a query cannot shift the host. The
  // query is kept undecoded.
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest.resize(q);
  }
  if (!u.scheme.empty() && !strings::HasPrefix(rest, "/")) return u;  // opaque ("mailto:x")
  if (strings::HasPrefix(rest, "//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    std::string host = authority;
    // The last "@" ends the user information, so an earlier one belongs to the user or password
    // and not to the host.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      std::string userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      auto colon = userinfo.find(':');
      // Split at the first colon, then decoded: a password may contain raw colons, and a "%3A" in
      // the user name does not act as the separator.
      auto user = unescape(userinfo.substr(0, colon));
      if (!user) return Fail(parseError(text, user.error().message()));
      u.user = *user;
      if (colon != std::string::npos) {
        auto pass = unescape(userinfo.substr(colon + 1));
        if (!pass) return Fail(parseError(text, pass.error().message()));
        u.password = *pass;
        // Tells "u:@h", an empty password, from "u@h", which has none.
        u.hasPassword = true;
      }
    }
    if (auto parsed = parseHost(host, u); !parsed) return Fail(parseError(text, parsed.error().message()));
  }
  // The path is stored decoded, so "/a%2Fb" and "/a/b" can no longer be told apart in u.path.
  auto path = unescape(rest);
  if (!path) return Fail(parseError(text, path.error().message()));
  u.path = *path;
  return u;
}

std::string PathEscape(std::string_view s) { return strings::PercentEncode(s, "-_.~$&+:=@"); }

std::string RedactURL(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos) return MaskURLSecrets(text);
  size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = authority.rfind('@');
  auto colon = authority.find(':');
  if (at == std::string::npos || colon == std::string::npos || colon > at) return MaskURLSecrets(text);
  // The first piece ends after the colon; the last one starts at the "@" itself.
  return MaskURLSecrets(text.substr(0, start + colon + 1) + "xxxxx" + text.substr(start + at));
}

std::string URLWithoutQuery(const std::string& url) { return RedactURL(url.substr(0, url.find('?'))); }

Expected<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  auto resolved = engine::ResolveLocation(base, ref);
  // Only the reference is quoted, without its query; the base stays out of the message.
  if (!resolved) return Fail("invalid URL \"" + URLWithoutQuery(ref) + "\": " + resolved.error().message());
  return resolved;
}

bool SameOrigin(const URL& a, const URL& b) { return sameOrigin(a, b); }

bool SameOrigin(const std::string& a, const std::string& b) {
  auto x = ParseURL(a), y = ParseURL(b);
  // A text that does not parse has no origin: the answer is false even for two identical texts.
  return x && y && sameOrigin(*x, *y);
}

// An empty result means a direct connection. It also covers a URL that does not parse and any
// scheme other than http and https.
std::string ProxyFromEnvironment(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return "";
  std::string proxy;
  if (u->scheme == "https") proxy = envAny({"HTTPS_PROXY", "https_proxy"});
  else if (u->scheme == "http") proxy = envAny({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty() || exemptFromProxy(*u)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---- requests ----------------------------------------------------------------

}  // namespace tessary::http
