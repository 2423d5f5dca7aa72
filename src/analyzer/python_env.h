#pragma once
// Installed Python environments (virtual environments and site-packages
// directories) judged package by package from SBOM evidence: a document for
// the whole environment, each package's own SBOM, and, inside a container
// image, the vendor's APK SBOM database.

#include <string>
#include <utility>
#include <vector>

#include "analyzer/analyzer.h"
#include "python/environment.h"

namespace tessary::sbom {
class APKSBOMDatabase;
}

namespace tessary::analyzer {

using python::IsPythonSitePackagesDir;
using python::IsPythonVirtualEnv;

// One package of a summary.
struct PythonPackageResult {
  std::string Name;
  std::string Version;
  bool Verified = false;
  std::string VerificationMethod;  // "sbom-database", "bundled-dependency", "none" or the standard label
  std::string Details;
  std::string Location;  // the site-packages directory
};

// The verdict on one environment (or, merged, on several).
struct PythonVerificationSummary {
  int TotalPackages = 0;
  int VerifiedPackages = 0;
  int UnverifiedPackages = 0;
  double VerificationCoverage = 0;
  std::vector<PythonPackageResult> SignatureVerifiedPackages;
  std::vector<PythonPackageResult> SBOMDatabasePackages;
  std::vector<PythonPackageResult> PerPackageSBOMPackages;
  std::vector<PythonPackageResult> BundledDependencyPackages;
  std::vector<PythonPackageResult> UnverifiedPackagesList;
  int EnvironmentsProcessed = 0;
};

// The APK SBOM database of the image being analysed, or null: outside an
// image there is none, and every database check answers "not verified".
using APKDatabase = const sbom::APKSBOMDatabase*;

// The standard analyses. A venv without site-packages fails ("could not find
// site-packages directory in venv: <dir>"), a missing directory fails
// ("directory does not exist: <dir>"), an unlistable one fails ("failed to
// list packages: ..."); unreadable SBOMs only leave packages unverified.
Expected<Result> analyzePythonPackagesWithSBOM(Analyzer& analyzer, const Ctx& ctx, const std::string& venv,
                                               APKDatabase database);
Expected<Result> analyzePythonSitePackages(Analyzer& analyzer, const Ctx& ctx, const std::string& dir,
                                           APKDatabase database);
Expected<Result> analyzePythonPackagesWithSBOMAndPath(Analyzer& analyzer, const Ctx& ctx, const std::string& dir,
                                                      const std::string& sbomPath, APKDatabase database);
Expected<Result> analyzePythonPackagesWithPerPackageSBOMs(Analyzer& analyzer, const Ctx& ctx, const std::string& dir,
                                                          APKDatabase database);

// The summary analysis of an environment inside an image: the standard
// analysis, then the database for every package it left unverified (a package
// verified here replaces its unverified nested result). Never fails.
std::pair<Result, PythonVerificationSummary> analyzePythonSitePackagesWithSummary(Analyzer& analyzer, const Ctx& ctx,
                                                                                  const std::string& dir,
                                                                                  APKDatabase database);

// The summary of the summaries (each package once, its first verdict kept),
// as printed; "" when there is no package.
std::string formatPythonVerificationSummary(const std::vector<PythonVerificationSummary>& summaries);
// Prints it whatever the verbose flag.
void logPythonVerificationSummary(const Diagnostics& diagnostics,
                                  const std::vector<PythonVerificationSummary>& summaries);

// An environment given on the command line or found in a directory: its
// standard analysis, with its summary printed.
enum class PythonEnvironmentKind { VirtualEnv, SitePackages };
Expected<Result> analyzePythonEnvironment(Analyzer& analyzer, const Ctx& ctx, const std::string& dir,
                                          PythonEnvironmentKind kind);

}  // namespace tessary::analyzer
