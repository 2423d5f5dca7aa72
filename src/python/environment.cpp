/*
 * Recognises virtual environments and site-packages directories by probing for marker files, finds
 * SBOM documents in or above them, and lists installed distributions from metadata entry names and
 * PKG-INFO headers. The ordinary probes follow symbolic links, while the by-names test looks at
 * path elements with lstat so that a link is seen but not followed. A directory that cannot be
 * listed reads as "no match" in the recognisers, whereas the package listing passes that error to
 * its caller. The metadata entry name recorded by the listing later leads to the package's own
 * SBOM path.
 */
#include "python/environment.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "platform/directory_listing.h"
#include "platform/errno.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace tessary::python {
namespace {

// stat follows links, so a dangling link counts as absent, as does a path that fails for another
// reason such as a directory without search permission.
bool pathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Names of the directory's subdirectories (links to directories included), in
// name order.
Expected<std::vector<std::string>> subdirectories(const std::string& dir) {
  TRY_ASSIGN(auto entries, ListDirectory(dir));
  std::vector<std::string> out;
  for (auto& e : entries) {
    // The listing gives the type of the entry itself, so a link needs a second look at what it
    // leads to. The result keeps the order of the listing; nothing is sorted here.
    bool directory = e.type == EntryType::Directory ||
                     (e.type == EntryType::SymbolicLink && IsDirectoryFollowingLinks(JoinPath(dir, e.name)));
    if (directory) out.push_back(std::move(e.name));
  }
  return out;
}

// The directory part of a cleaned path: "." for a bare name, "/" for the root.
std::string parentDirectory(const std::string& path) {
  // "a/b" gives "a" and "/usr" gives "/". Both "." and "/" are their own parents, which is what
  // lets a climb notice that it has reached the top.
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : path.substr(0, pos);
}

// The order is the preference: within one directory an existing sbom.json wins over the other two
// names.
const char* const kEnvSBOMNames[] = {"sbom.json", "bom.json", ".sbom.json"};

std::string firstExisting(const std::vector<std::string>& candidates, const Diagnostics& diagnostics,
                          const std::string& confinedTo) {
  for (const auto& c : candidates) {
    // An empty confinedTo switches the containment test off. With one set, a candidate that exists
    // but resolves outside is passed over and the search goes on with the next.
    if (pathExists(c) && (confinedTo.empty() || ResolvesWithin(c, confinedTo))) {
      diagnostics.verbosef("Found SBOM file: {}\n", c);
      return c;
    }
  }
  return {};
}

}  // namespace

bool IsPythonVirtualEnv(const std::string& dir) {
  if (pathExists(JoinPath(dir, "pyvenv.cfg"))) return true;
  std::string lib = JoinPath(dir, "lib");
  // A missing or unreadable lib is no failure here; the remaining markers are still tried.
  if (auto subs = subdirectories(lib)) {
    for (const auto& s : *subs)
      if (strings::HasPrefix(s, "python") && IsDirectoryFollowingLinks(JoinPath(JoinPath(lib, s), "site-packages"))) return true;
  }
  return IsDirectoryFollowingLinks(JoinPath(dir, "Lib/site-packages")) || pathExists(JoinPath(dir, "bin/activate")) ||
         pathExists(JoinPath(dir, "Scripts/activate.bat"));
}

bool IsPythonSitePackagesDir(const std::string& dir) {
  // A substring is enough, so "site-packages-old" also matches, and the directory's contents are
  // not looked at in that case.
  if (strings::Contains(strings::BaseName(CleanPath(dir)), "site-packages")) return true;
  static const char* const kTools[] = {"pip", "setuptools", "wheel", "pkg_resources", "distutils", "_distutils_hack"};
  auto subs = subdirectories(dir);
  if (!subs) return false;
  int metadataDirs = 0;
  bool toolSeen = false;
  for (const auto& name : *subs) {
    if (strings::HasSuffix(name, ".dist-info") || strings::HasSuffix(name, ".egg-info")) ++metadataDirs;
    // The "-" keeps "pipenv" from counting as pip. A metadata directory can itself supply the
    // tool: "pip-23.0.dist-info" raises metadataDirs to 1 and sets toolSeen, which together
    // satisfy the second condition below.
    for (const char* tool : kTools)
      if (name == tool || strings::HasPrefix(name, std::string(tool) + "-")) toolSeen = true;
  }
  return metadataDirs >= 2 || (metadataDirs >= 1 && toolSeen);
}

bool hasPackageMetadataDir(const std::string& dir) {
  auto subs = subdirectories(dir);
  if (!subs) return false;
  // One match is enough, and ".whl-info" counts here although IsPythonSitePackagesDir does not
  // count it.
  return std::any_of(subs->begin(), subs->end(), [](const std::string& n) {
    return strings::HasSuffix(n, ".dist-info") || strings::HasSuffix(n, ".whl-info") || strings::HasSuffix(n, ".egg-info");
  });
}

std::string findSitePackagesInVenv(const std::string& venv) {
  std::string lib = JoinPath(venv, "lib");
  if (auto subs = subdirectories(lib)) {
    for (const auto& s : *subs) {
      std::string sp = JoinPath(JoinPath(lib, s), "site-packages");
      // A virtual environment recognised only by pyvenv.cfg or an activate script may have no such
      // directory, so callers must expect the empty result even after IsPythonVirtualEnv said yes.
      if (strings::HasPrefix(s, "python") && IsDirectoryFollowingLinks(sp)) return sp;
    }
  }
  std::string windows = JoinPath(venv, "Lib/site-packages");
  return IsDirectoryFollowingLinks(windows) ? windows : std::string{};
}

namespace {

// Whether `relative` is present below `dir` with every directory on the way
// a real one: the kernel follows links in the middle of a path, so each is
// looked at first; the last element may be a link (it is not followed).
bool presentByName(const std::string& dir, const std::string& relative) {
  std::string at = dir;
  auto parts = strings::Split(relative, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    at = JoinPath(at, parts[i]);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    // For "lib/python3.11/site-packages", lib and python3.11 must be real directories, while
    // site-packages only has to exist. Without this test the next lstat would pass through a link
    // in the middle of the path.
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

bool IsPythonVirtualEnvByNames(const std::string& dir) {
  for (const char* marker : {"pyvenv.cfg", "bin/activate", "Scripts/activate.bat", "Lib/site-packages"})
    if (presentByName(dir, marker)) return true;
  // The trailing "." makes lib a middle element, so presentByName demands a real directory. A lib
  // that is a link is turned away before ListDirectory could follow it.
  if (!presentByName(dir, "lib/.")) return false;
  auto entries = ListDirectory(JoinPath(dir, "lib"));
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (!strings::HasPrefix(e.name, "python")) continue;
    // A link may well lead to the interpreter's directory elsewhere in the
    // image; whether a site-packages lies there is told when it is resolved.
    if (e.type == EntryType::SymbolicLink) return true;
    if (e.type == EntryType::Directory && presentByName(dir, "lib/" + e.name + "/site-packages")) return true;
  }
  return false;
}

std::string findSBOMInVenv(const std::string& venv, const Diagnostics& diagnostics, const std::string& confinedTo) {
  std::vector<std::string> candidates;
  // Candidates are built in order of preference, since firstExisting returns the first that
  // qualifies.
  for (const char* n : kEnvSBOMNames) candidates.push_back(JoinPath(venv, n));
  candidates.push_back(JoinPath(venv, "site-packages/sbom.json"));
  return firstExisting(candidates, diagnostics, confinedTo);
}

std::string findSBOMInSitePackages(const std::string& sitePackages, const Diagnostics& diagnostics,
                                   const std::string& confinedTo) {
  std::vector<std::string> candidates;
  std::string dir = CleanPath(sitePackages);
  // Level 0 is the directory itself. From "/venv/lib/python3.11/site-packages" the three parents
  // are python3.11, lib and /venv, so the environment's root is the last place searched, with at
  // most 12 candidates in all.
  for (int level = 0; level <= 3; ++level) {
    for (const char* n : kEnvSBOMNames) candidates.push_back(JoinPath(dir, n));
    std::string parent = parentDirectory(dir);
    // A relative path ends the climb at ".", whose parent is itself; an absolute one ends before
    // "/" is added.
    if (parent == dir || parent == "/") break;
    dir = parent;
  }
  return firstExisting(candidates, diagnostics, confinedTo);
}

std::string perPackageSBOMPath(const std::string& sitePackages, const PythonPackageInfo& package) {
  // The recorded entry name is preferred because it is spelled as on disk. Name and version
  // rebuild it only when the package did not come from a listing.
  std::string metadata = package.MetadataDir.empty() ? package.Name + "-" + package.Version + ".dist-info" : package.MetadataDir;
  return JoinPath(sitePackages, metadata + "/sboms/sbom.spdx.json");
}

namespace {

constexpr size_t kMaxPkgInfoBytes = 1 << 20;

// "Name:" and "Version:" of a PKG-INFO (RFC 822 headers, which end at the
// first empty line). Only a regular file is read, never through a link: an
// environment may lie in an unpacked image.
std::optional<PythonPackageInfo> readPkgInfo(const std::string& path) {
  struct stat st {};
  // lstat also turns away pipes and devices, on which a read could block.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = ReadFileLimited(path, kMaxPkgInfoBytes);
  if (!text) return std::nullopt;
  PythonPackageInfo info;
  for (const auto& raw : strings::Split(*text, "\n")) {
    // Trimming drops the "\r" of CRLF files too, so a line holding only blanks ends the headers.
    std::string line = strings::TrimSpace(raw);
    if (line.empty()) break;
    // The first value found for a field is kept. "Metadata-Version:" does not match, as the test
    // is on the start of the line.
    if (strings::HasPrefix(line, "Name:") && info.Name.empty()) info.Name = strings::TrimSpace(line.substr(5));
    if (strings::HasPrefix(line, "Version:") && info.Version.empty()) info.Version = strings::TrimSpace(line.substr(8));
  }
  if (info.Name.empty() || info.Version.empty()) return std::nullopt;
  return info;
}

// An egg-info entry's distribution: its PKG-INFO (the directory's, or the
// file itself), else its name ("six-1.16.0-py3.11.egg-info").
std::optional<PythonPackageInfo> eggInfo(const std::string& dir, const DirectoryEntry& e) {
  std::string path = JoinPath(dir, e.name);
  std::optional<PythonPackageInfo> info;
  if (e.type == EntryType::Directory) info = readPkgInfo(JoinPath(path, "PKG-INFO"));
  else if (e.type == EntryType::RegularFile) info = readPkgInfo(path);
  else return std::nullopt;
  if (!info) {
    // The caller has checked for ".egg-info", whose 9 characters are cut here. "six-1.16.0-py3.11"
    // splits into three pieces, the "py3.11" piece is dropped, and version 1.16.0 and name six
    // remain.
    auto pieces = strings::Split(e.name.substr(0, e.name.size() - 9), "-");
    if (pieces.size() >= 3 && strings::HasPrefix(pieces.back(), "py")) pieces.pop_back();
    if (pieces.size() < 2) return std::nullopt;
    info = PythonPackageInfo{};
    info->Version = pieces.back();
    pieces.pop_back();
    info->Name = strings::Join(pieces, "-");
  }
  return info;
}

}  // namespace

Expected<std::vector<PythonPackageInfo>> listPythonPackagesInSitePackages(const std::string& dir,
                                                                         const Diagnostics& diagnostics) {
  TRY_ASSIGN(auto entries, ListDirectory(dir));
  std::vector<PythonPackageInfo> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    const std::string& name = e.name;
    std::optional<PythonPackageInfo> info;
    if (strings::HasSuffix(name, ".dist-info")) {
      bool directory = e.type == EntryType::Directory ||
                       (e.type == EntryType::SymbolicLink && IsDirectoryFollowingLinks(JoinPath(dir, name)));
      if (!directory) continue;
      if (sbom::shouldSkipVendoredPackage(JoinPath(dir, name), diagnostics)) continue;
      // Cuts the 10 characters of ".dist-info". For "foo-bar-1.0.dist-info" the last piece gives
      // version 1.0 and the rest is joined back to "foo-bar"; a name without "-" carries no
      // version and is skipped.
      auto pieces = strings::Split(name.substr(0, name.size() - 10), "-");
      if (pieces.size() < 2) continue;
      info = PythonPackageInfo{};
      info->Version = pieces.back();
      pieces.pop_back();
      info->Name = strings::Join(pieces, "-");
    } else if (strings::HasSuffix(name, ".egg-info")) {
      if (sbom::shouldSkipVendoredPackage(JoinPath(dir, name), diagnostics)) continue;
      info = eggInfo(dir, e);
    }
    // Names are compared as spelled, without normalising case or separators. An entry that yielded
    // no package leaves the set untouched, so it cannot hide a later entry of the same name.
    if (!info || !seen.insert(info->Name).second) continue;
    info->MetadataDir = name;
    out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace tessary::python
