#include "analyzer/python_env.h"

#include <filesystem>

#include "platform/strings.h"

namespace fs = std::filesystem;

namespace tessary::analyzer {
namespace {

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

bool IsPythonVirtualEnv(const std::string& dir) {
  fs::path root(dir);
  if (pathExists(root / "pyvenv.cfg")) return true;
  std::error_code ec;
  for (fs::directory_iterator it(root / "lib", ec), end; !ec && it != end; it.increment(ec)) {
    if (strings::HasPrefix(it->path().filename().string(), "python") && isDir(it->path() / "site-packages"))
      return true;
  }
  return isDir(root / "Lib" / "site-packages") || pathExists(root / "bin" / "activate") ||
         pathExists(root / "Scripts" / "activate.bat");
}

bool IsPythonSitePackagesDir(const std::string& dir) {
  fs::path root(dir);
  if (strings::Contains(root.filename().string(), "site-packages")) return true;
  static const char* const kTools[] = {"pip", "setuptools", "wheel", "pkg_resources", "distutils", "_distutils_hack"};
  int metadataDirs = 0;
  bool toolSeen = false;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return false;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!isDir(it->path())) continue;
    std::string name = it->path().filename().string();
    if (strings::HasSuffix(name, ".dist-info") || strings::HasSuffix(name, ".egg-info")) ++metadataDirs;
    for (const char* tool : kTools)
      if (name == tool || strings::HasPrefix(name, std::string(tool) + "-")) toolSeen = true;
  }
  return metadataDirs >= 2 || (metadataDirs >= 1 && toolSeen);
}

}  // namespace tessary::analyzer
