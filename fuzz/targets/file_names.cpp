// Coordinates and names read from file names and repository paths found in
// archives and listings: Maven file names and layouts, Python distribution
// names. Values or nothing, never a failure.
#include <string>

#include "../support.h"
#include "inventory/python_names.h"
#include "java/coordinates.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [name, root] = tessary::fuzz::SplitOnce(tessary::fuzz::AsText(data, size), "\n");
  tessary::java::Transcript log(true);
  // The artifact id may be empty ("-1.0.jar"): the other sources fill it or the coordinates stay incomplete.
  if (auto c = tessary::java::coordinatesFromFilename(name, log)) {
    Check(!c->Version.empty(), "coordinates from a file name without a version");
  }
  (void)tessary::java::looksLikeMavenArtifact(name);
  (void)tessary::java::parseMavenURLPath(name);
  (void)tessary::java::extractCoordinatesFromMavenPath(name, root);
  (void)tessary::java::sanitizeCoordinates({std::string(name), std::string(root), std::string(name)});

  std::string file(name);
  (void)tessary::inventory::extractPythonPackageInfo(file);
  (void)tessary::inventory::normalizePackageName(file);
  return 0;
}
