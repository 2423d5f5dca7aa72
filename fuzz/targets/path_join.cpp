// The lexical path helpers every extraction trusts to keep entries inside
// their target: a name that WithinDirectory accepts, joined to the target,
// must clean to a path that stays below it.
#include <string>

#include "../support.h"
#include "platform/paths.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [dir, name] = tessary::fuzz::SplitOnce(tessary::fuzz::AsText(data, size), std::string_view("\n", 1));

  std::string clean = tessary::CleanPath(name);
  Check(!clean.empty(), "CleanPath returned an empty path");
  Check(tessary::CleanPath(clean) == clean, "CleanPath is not idempotent");
  Check(clean.find("//") == std::string::npos, "CleanPath kept a repeated slash");

  // The extraction's use: a fixed absolute target and an entry name.
  const std::string target = "/scratch/target";
  std::string joined = tessary::JoinPath(target, name);
  if (tessary::WithinDirectory(joined, target)) {
    Check(joined == target || joined.rfind(target + "/", 0) == 0, "a joined path accepted as inside escapes the target");
  }

  // Between two absolute paths a relative path always exists and leads back.
  std::string d(dir), n(name);
  if (!d.empty() && d[0] == '/' && !n.empty() && n[0] == '/') {
    auto rel = tessary::RelativePath(d, n);
    Check(rel.has_value(), "no relative path between two absolute paths");
    Check(tessary::JoinPath(d, *rel) == tessary::CleanPath(n), "RelativePath does not lead back to its target");
  }
  // Between absolute paths, being within is having no way up in between.
  if (!d.empty() && d[0] == '/' && !n.empty() && n[0] == '/') {
    auto rel = tessary::RelativePath(d, n);
    Check(tessary::WithinDirectory(n, d) == (rel && rel->compare(0, 2, "..") != 0),
          "WithinDirectory disagrees with the relative path");
  }
  (void)tessary::WithinDirectory(n, d);
  return 0;
}
