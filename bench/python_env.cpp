// Judges one site-packages directory of an unpacked image against the image's
// APK SBOM database, as the image analysis will: the share of an image
// analysis that bench/run times for installed Python environments.
//
// Usage: tessary-python-env SITE_PACKAGES EXTRACTION_ROOT
// Prints the packages, the verified count and the directories listed.

#include <cstdio>
#include <string>

#include "analyzer/python_env.h"
#include "sbom/apk_database.h"

using namespace tessary;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SITE_PACKAGES EXTRACTION_ROOT\n", argv[0]);
    return 2;
  }
  auto analyzer = analyzer::Analyzer::NewAnalyzer();
  sbom::APKSBOMDatabase db(argv[2], analyzer->diagnostics());
  auto [result, summary] = analyzer::analyzePythonSitePackagesWithSummary(*analyzer, Ctx::Background(), argv[1], &db);
  std::printf("packages %d verified %d listings %zu\n", summary.TotalPackages, summary.VerifiedPackages, db.listings());
  return summary.TotalPackages > 0 ? 0 : 1;
}
