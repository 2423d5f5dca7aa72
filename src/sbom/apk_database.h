#pragma once
// The vendor's APK SBOM database of an unpacked container image: each layer
// directory "layer-N" may hold "var/lib/db/sbom" with one SPDX file per
// installed APK package ("<apk name>-<version>-r<release>.spdx.json"). A
// Python package counts as the vendor's when the SPDX file of the APK package
// that ships it names the vendor or its distribution.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/error.h"

namespace tessary::sbom {

// A verdict and, when verified, the message naming the evidence.
struct Evidence {
  bool verified = false;
  std::string message;
};

// APK names that may ship a Python package: py<v>-<name> for the vendor's
// Python versions (newest first) with "_"/"-" spelling variants, then the
// bare name and its variants.
std::vector<std::string> generateAPKPackageNames(const std::string& pythonName);

// The version without a post, dev, alpha, beta or release-candidate suffix.
std::string getBaseVersion(const std::string& version);

// "<apk>-<base>[-r...].spdx.json" (any version when `baseVersion` is empty).
bool matchesSBOMFilename(const std::string& fileName, const std::string& apkName, const std::string& baseVersion);

// The SPDX file names the vendor as creator, or the vendor or its distribution
// as originator or supplier of any of its packages. A file that resolves
// outside `confinedTo` (when given) is not read.
Evidence verifySBOMFileIsFromOrvaneQuenda(const std::string& path, const Diagnostics& diagnostics,
                                          const std::string& confinedTo = {});

// The database below one extraction root. Its directories are found, and each
// is listed, once for the database's life (answers are the same as listing
// them for every question, since an unpacked image does not change during its
// analysis). Safe for concurrent use.
class APKSBOMDatabase {
public:
  APKSBOMDatabase(std::string extractionRoot, std::shared_ptr<const Diagnostics> diagnostics);

  const std::string& root() const { return root_; }
  // Directories listed so far (the root and each database directory, once).
  size_t listings() const { return listings_.load(); }

  // The package as shipped by an APK package of the database.
  Evidence checkSBOMDatabaseVerification(const std::string& name, const std::string& version) const;
  // The package as a copy kept inside a parent package that the database
  // verifies ("verified as bundled dependency of <parent> (...)").
  Evidence checkPackageFileVerification(const std::string& name, const std::string& version,
                                        const std::string& packagePath) const;
  // The first, else (with a package path) the second.
  Evidence checkSBOMDatabasePackageVerificationWithPath(const std::string& name, const std::string& version,
                                                        const std::string& packagePath) const;

private:
  struct Listing {
    Error error;
    std::vector<std::string> directories;
  };
  const Listing& databaseDirectories() const;
  const std::vector<std::string>& spdxFiles(const std::string& dir, Error& error) const;
  Evidence checkSBOMDirectoryForAPKPackage(const std::string& apkName, const std::string& baseVersion,
                                           const std::string& dir) const;

  std::string root_;
  std::shared_ptr<const Diagnostics> diagnostics_;
  mutable std::once_flag directoriesOnce_;
  mutable Listing directories_;
  mutable std::atomic<size_t> listings_{0};
  mutable std::mutex mu_;  // guards files_
  mutable std::map<std::string, std::pair<Error, std::vector<std::string>>> files_;
};

}  // namespace tessary::sbom
