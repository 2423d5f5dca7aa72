#pragma once
// Python distribution file names, shared by the JFrog and generic generators.

#include <string>

#include "inventory/generator.h"

namespace tessary::inventory {

// "name", "version" and "type" ("wheel" or "sdist") of a ".whl" or ".tar.gz"
// file name that starts with a name, "-" and a dotted version. Fails with
// "could not parse Python package info from filename: <name>".
Expected<Record> extractPythonPackageInfo(const std::string& fileName);

// Runs of characters other than ASCII letters and digits become one "-",
// "-" at both ends goes, the rest is lower-cased: My_Package.Name → my-package-name.
std::string normalizePackageName(const std::string& name);

}  // namespace tessary::inventory
