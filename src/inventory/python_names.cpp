#include "inventory/python_names.h"

#include <re2/re2.h>

#include "platform/strings.h"

namespace tessary::inventory {

Expected<Record> extractPythonPackageInfo(const std::string& fileName) {
  // The shortest leading name, "-", then two or three dotted numbers with an
  // optional pre-release tag; what follows (build tags, ".post1") is ignored.
  static const RE2 pattern(R"(^([a-zA-Z0-9_.-]+?)-([0-9]+\.[0-9]+(\.[0-9]+)?(a|b|rc)?[0-9]?))");
  std::string name, version;
  const char* type = nullptr;
  if (strings::HasSuffix(fileName, ".whl")) type = "wheel";
  else if (strings::HasSuffix(fileName, ".tar.gz")) type = "sdist";
  if (type && RE2::PartialMatch(fileName, pattern, &name, &version))
    return Record{{"name", normalizePackageName(name)}, {"version", version}, {"type", type}};
  return Fail("could not parse Python package info from filename: " + fileName);
}

std::string normalizePackageName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) out += c;
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return strings::ToLower(out);
}

}  // namespace tessary::inventory
