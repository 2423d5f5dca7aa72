#include "sbom/apk_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/directory_listing.h"
#include "platform/errno.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "sbom/json.h"
#include "sbom/spdx.h"
#include "sbom/vendored.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::sbom {
namespace {

// Candidates are tried in this order within a database directory, so a verified py3.13 file is
// reported ahead of a py3.9 one.
const char* const kPythonVersions[] = {"3.13", "3.12", "3.11", "3.10", "3.9"};
// Ten characters long: matchesSBOMFilename cuts it off by that number, so the two must change
// together.
constexpr const char* kSPDXSuffix = ".spdx.json";

std::string replaced(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// An unpacked image is untrusted: a link among the database's directories
// could point anywhere on this machine, so each step must be a real
// directory.
bool isRealDirectory(const std::string& path) {
  // lstat does not follow a link in the last path element, so a link to a directory fails the
  // test, as does a missing path. Links in earlier elements are followed, which is why the caller
  // tests every level.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "[a b c]", as the list is written in the diagnostics.
std::string bracketed(const std::vector<std::string>& items) { return "[" + strings::Join(items, " ") + "]"; }

// The member `key` of an object, or null.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key) {
  // Without this test an array would be walked with its indices as names. The name comparison is
  // exact, and the pointer returned points into `object`, so it is valid only as long as that
  // document.
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.items())
    if (k == key) return &v;
  return nullptr;
}

// Either name anywhere in the text is enough, in any letter case: "Organization: Orvane, Inc"
// counts.
bool mentionsVendorOrDistribution(const std::string& text) {
  std::string lower = strings::ToLower(text);
  return strings::Contains(lower, "quenda") || strings::Contains(lower, "orvane");
}

}  // namespace

// "typing_extensions" gives py3.13-typing_extensions and py3.13-typing-extensions, then the same
// pair for each older version. The variant equal to the name itself is left out there. The three
// bare forms at the end are added without that comparison, so they may repeat; a repeat only asks
// the same question again.
std::vector<std::string> generateAPKPackageNames(const std::string& name) {
  std::string dashed = replaced(name, '_', '-');
  std::string underscored = replaced(name, '-', '_');
  std::vector<std::string> out;
  for (const char* v : kPythonVersions) {
    std::string prefix = std::string("py") + v + "-";
    out.push_back(prefix + name);
    if (dashed != name) out.push_back(prefix + dashed);
    if (underscored != name) out.push_back(prefix + underscored);
  }
  out.push_back(name);
  out.push_back(dashed);
  out.push_back(underscored);
  return out;
}

std::string getBaseVersion(const std::string& version) {
  if (version.empty()) return {};
  // The list order decides, not the position in the text. Dotted markers stand before their bare
  // forms so that the dot goes too: "1.0.dev3" becomes "1.0", where "dev" tried first would leave
  // "1.0.".
  for (const char* marker : {".post", "post", ".dev", "dev", ".alpha", "alpha", ".a", ".beta", "beta", ".b", ".rc", "rc"}) {
    if (auto pos = version.find(marker); pos != std::string::npos) return version.substr(0, pos);
  }
  // A bare "a" or "b" counts only before a digit: "2.0b3" is cut at index 3 to "2.0". Starting at
  // 1 keeps the result from being empty, and the bound keeps the look at the next character in
  // range.
  for (size_t i = 1; i + 1 < version.size(); ++i) {
    if ((version[i] == 'a' || version[i] == 'b') && version[i + 1] >= '0' && version[i + 1] <= '9')
      return version.substr(0, i);
  }
  return version;
}

bool matchesSBOMFilename(const std::string& fileName, const std::string& apkName, const std::string& baseVersion) {
  std::string rest = strings::HasSuffix(fileName, kSPDXSuffix) ? fileName.substr(0, fileName.size() - 10) : fileName;
  if (!strings::HasPrefix(rest, apkName)) return false;
  if (baseVersion.empty()) return true;
  rest.erase(0, apkName.size());
  std::string expected = "-" + baseVersion;
  if (!strings::HasPrefix(rest, expected)) return false;
  rest.erase(0, expected.size());
  return rest.empty() || strings::HasPrefix(rest, "-r");
}

Evidence verifySBOMFileIsFromOrvaneQuenda(const std::string& path, const Diagnostics& diagnostics,
                                          const std::string& confinedTo) {
  auto data = readRegularFile(path, kMaxSBOMBytes, confinedTo);
  if (!data) {
    diagnostics.verbosef("Failed to read SBOM file {}: {}\n", path, data.error().message());
    return {};
  }
  auto doc = parseBoundedJSON(*data);
  // A top-level array or string parses but has no members to look up, so it is turned into a
  // failure and reported below. A null document passes this test and ends as not verified without
  // a message.
  if (doc && !doc->is_object() && !doc->is_null())
    doc = Fail("cannot decode JSON " + std::string(doc->type_name()) + " into an object");
  if (!doc) {
    diagnostics.verbosef("Failed to parse SBOM file {}: {}\n", path, doc.error().message());
    return {};
  }
  if (doc->is_null()) return {};
  std::string base = strings::BaseName(path);
  const nlohmann::ordered_json& root = *doc;
  const nlohmann::ordered_json* info = member(root, "creationInfo");
  // Creators speak for the whole document and are asked first. Members of an unexpected type are
  // passed over here, whereas decodeSBOM would fail the document for them.
  if (const auto* creators = info && info->is_object() ? member(*info, "creators") : nullptr;
      creators && creators->is_array()) {
    for (const auto& c : *creators)
      if (c.is_string() && strings::Contains(strings::ToLower(c.get<std::string>()), "orvane"))
        return {true, "SBOM created by Orvane (" + base + ")"};
  }
  // One package naming the vendor or the distribution is enough for the whole file. Only string
  // values are considered, with the originator asked before the supplier.
  if (const auto* packages = member(root, "packages"); packages && packages->is_array()) {
    for (const auto& p : *packages) {
      if (!p.is_object()) continue;
      if (const auto* o = member(p, "originator"); o && o->is_string() && mentionsVendorOrDistribution(o->get<std::string>()))
        return {true, "package originated from Quenda/Orvane (" + base + ")"};
      if (const auto* s = member(p, "supplier"); s && s->is_string() && mentionsVendorOrDistribution(s->get<std::string>()))
        return {true, "package supplied by Quenda/Orvane (" + base + ")"};
    }
  }
  return {};
}

// Nothing is read from disk here; the first question triggers the search. A null `diagnostics` is
// replaced, so the methods can dereference the pointer without a test.
APKSBOMDatabase::APKSBOMDatabase(std::string extractionRoot, std::shared_ptr<const Diagnostics> diagnostics)
    : root_(std::move(extractionRoot)), diagnostics_(diagnostics ? std::move(diagnostics) : QuietDiagnostics()) {}

const APKSBOMDatabase::Listing& APKSBOMDatabase::databaseDirectories() const {
  // Concurrent first callers wait here until the search is done. Afterwards directories_ is not
  // written again, so the reference can be read without a lock. A failed listing is kept as well
  // and not retried.
  std::call_once(directoriesOnce_, [this] {
    ++listings_;
    auto entries = ListDirectory(root_);
    if (!entries) {
      directories_.error = entries.error();
      return;
    }
    // Name order of the layer directories, as a file-name pattern lists
    // them: layer-10 comes before layer-2.
    for (const auto& e : *entries) {
      if (!strings::HasPrefix(e.name, "layer-")) continue;
      std::string layer = JoinPath(root_, e.name);
      std::string dir = layer;
      bool real = isRealDirectory(layer);
      // Each level is tested before the next is appended, because testing only the full path would
      // follow a link at "var" or "lib". A layer that lacks any level is left out without a
      // message.
      for (const char* step : {"var", "lib", "db", "sbom"}) {
        if (!real) break;
        dir = JoinPath(dir, step);
        real = isRealDirectory(dir);
      }
      if (real) directories_.directories.push_back(dir);
    }
  });
  return directories_;
}

const std::vector<std::string>& APKSBOMDatabase::spdxFiles(const std::string& dir, Error& error) const {
  // The lock is held during the listing too, so two threads asking for the same directory cannot
  // both list it.
  std::lock_guard lock(mu_);
  auto it = files_.find(dir);
  if (it == files_.end()) {
    std::pair<Error, std::vector<std::string>> listing;
    ++listings_;
    if (auto entries = ListDirectory(dir)) {
      for (const auto& e : *entries)
        if (strings::HasSuffix(e.name, kSPDXSuffix)) listing.second.push_back(e.name);
    } else {
      // The failure is cached beside an empty list, so later questions get the same error without
      // another attempt.
      listing.first = entries.error();
    }
    it = files_.emplace(dir, std::move(listing)).first;
  }
  error = it->second.first;
  // The reference outlives the lock: map nodes stay in place when others are inserted, and an
  // entry is neither changed nor erased once stored.
  return it->second.second;
}

Evidence APKSBOMDatabase::checkSBOMDirectoryForAPKPackage(const std::string& apkName, const std::string& baseVersion,
                                                          const std::string& dir) const {
  Error error;
  const auto& files = spdxFiles(dir, error);
  if (error) {
    diagnostics_->verbosef("Error listing SBOM files in {}: {}\n", dir, error.message());
    return {};
  }
  if (!files.empty())
    diagnostics_->verbosef("Checking {} SBOM files in {} for APK package {} (version {})\n", files.size(), dir, apkName,
                           baseVersion);
  // The names are sorted, so every name beginning with the APK name lies in
  // one run; the first one that matches decides.
  auto first = std::lower_bound(files.begin(), files.end(), apkName);
  for (auto it = first; it != files.end() && strings::HasPrefix(*it, apkName); ++it) {
    if (!matchesSBOMFilename(*it, apkName, baseVersion)) continue;
    diagnostics_->verbosef("Found matching SBOM file: {} for package {} version {}\n", *it, apkName, baseVersion);
    // Returns even when the file does not verify; the caller then goes on to the next name or
    // directory. Passing root_ refuses a file that is a link leading out of the image.
    return verifySBOMFileIsFromOrvaneQuenda(JoinPath(dir, *it), *diagnostics_, root_);
  }
  return {};
}

Evidence APKSBOMDatabase::checkSBOMDatabaseVerification(const std::string& name, const std::string& version) const {
  const Listing& listing = databaseDirectories();
  if (listing.error) {
    diagnostics_->verbosef("Error searching for SBOM directories: {}\n", listing.error.message());
    return {};
  }
  if (listing.directories.empty()) {
    diagnostics_->verbosef("No SBOM database directories found in {}\n", root_);
    return {};
  }
  auto apkNames = generateAPKPackageNames(name);
  std::string base = getBaseVersion(version);
  TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
  diagnostics_->verbosef("Looking for Python package {} (version {}, base {}) using APK names: {}\n", name, version,
                         base, bracketed(apkNames));
  TESSARY_GCC12_STRING_FALSE_POSITIVE_END
  for (const auto& dir : listing.directories) {
    // All names are tried in one layer before the next layer is opened, and only a verified answer
    // ends the search.
    for (const auto& apk : apkNames) {
      Evidence e = checkSBOMDirectoryForAPKPackage(apk, base, dir);
      if (e.verified) return e;
    }
  }
  return {};
}

Evidence APKSBOMDatabase::checkPackageFileVerification(const std::string& name, const std::string&,
                                                       const std::string& packagePath) const {
  diagnostics_->verbosef("Checking if package files for {} are mentioned in any SBOM\n", name);
  for (const auto& parent : getPotentialParentPackages(packagePath)) {
    diagnostics_->verbosef("Package {} appears to be nested inside {}, checking if parent is from Orvane/Quenda\n", name,
                           parent);
    // A path does not tell the parent's version, so the empty one accepts any. Calling the direct
    // lookup, not the one with a path, keeps parents from being traced to parents of their own.
    Evidence e = checkSBOMDatabaseVerification(parent, "");
    if (e.verified) return {true, "verified as bundled dependency of " + parent + " (" + e.message + ")"};
  }
  return {};
}

Evidence APKSBOMDatabase::checkSBOMDatabasePackageVerificationWithPath(const std::string& name,
                                                                       const std::string& version,
                                                                       const std::string& packagePath) const {
  // Direct evidence is preferred, so the message names a parent only when the package has no
  // verified file of its own.
  Evidence e = checkSBOMDatabaseVerification(name, version);
  if (e.verified || packagePath.empty()) return e;
  return checkPackageFileVerification(name, version, packagePath);
}

}  // namespace tessary::sbom
