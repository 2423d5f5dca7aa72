#pragma once
// Facts of installed Python environments: recognising virtual environments
// and site-packages directories, where their SBOM documents lie, and the
// distributions installed in them (from their ".dist-info" directories).

#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/error.h"
#include "python/wheel.h"
#include "sbom/vendored.h"

namespace tessary::python {

// A virtual environment: pyvenv.cfg, lib/python*/site-packages, Lib/site-packages,
// bin/activate or Scripts/activate.bat exists.
bool IsPythonVirtualEnv(const std::string& dir);

// A site-packages directory: its name says so, or it holds at least two
// .dist-info/.egg-info directories, or one beside a packaging tool's directory.
bool IsPythonSitePackagesDir(const std::string& dir);

// Whether some subdirectory's name ends in ".dist-info" or ".whl-info".
bool hasPackageMetadataDir(const std::string& dir);

// lib/python*/site-packages (first in name order), else Lib/site-packages, else "".
std::string findSitePackagesInVenv(const std::string& venv);

// The same test on an untrusted tree (an unpacked image layer), by names
// alone: a symbolic link there counts as present and is never followed, since
// it may point anywhere on this machine.
bool IsPythonVirtualEnvByNames(const std::string& dir);

// The environment's SBOM document, or "": sbom.json, bom.json, .sbom.json in
// the venv, then site-packages/sbom.json; for a site-packages directory the
// three names in it and in up to three parents (never "/"). Prints "Found SBOM
// file: ..." when verbose. With `confinedTo` (an unpacked image), only a
// candidate that resolves inside that directory counts: the climb must not
// reach a document another user planted beside the image's temporary tree.
std::string findSBOMInVenv(const std::string& venv, const Diagnostics& diagnostics,
                           const std::string& confinedTo = {});
std::string findSBOMInSitePackages(const std::string& sitePackages, const Diagnostics& diagnostics,
                                   const std::string& confinedTo = {});

// The package's own SBOM as PEP 770 places it:
// <dir>/<name>-<version>.dist-info/sboms/sbom.spdx.json (in the metadata
// directory the package was listed from, when it has one).
std::string perPackageSBOMPath(const std::string& sitePackages, const PythonPackageInfo& package);

// Distributions installed in the directory, in name order: "*.dist-info"
// subdirectories (the version is the last "-" piece, the name the rest) and
// "*.egg-info" directories or files as setuptools and distutils wrote them
// (name and version from their PKG-INFO, else from "name-version[-pyX.Y]");
// the first entry of a name wins; vendored copies are skipped. Fails when
// the directory cannot be listed.
Expected<std::vector<PythonPackageInfo>> listPythonPackagesInSitePackages(const std::string& dir,
                                                                         const Diagnostics& diagnostics);

}  // namespace tessary::python
