// The Maven coordinates read from inside a Java archive. The input is split
// at the first two NUL-NUL pairs into pom.properties, pom.xml and
// MANIFEST.MF, which are stored in a small JAR read through the archive
// layer, as real archives are.
#include <string>

#include "../support.h"
#include "archive/zip_archive.h"
#include "java/maven_extractor.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view separator("\0\0", 2);
  auto [properties, rest] = tessary::fuzz::SplitOnce(tessary::fuzz::AsText(data, size), separator);
  auto [pom, manifest] = tessary::fuzz::SplitOnce(rest, separator);

  tessary::fuzz::Scratch scratch;
  std::string path = scratch.path() + "/demo-1.0.jar";
  tessary::fuzz::WriteStoredZip(path, {{"META-INF/maven/com.example/demo/pom.properties", std::string(properties)},
                                       {"META-INF/maven/com.example/demo/pom.xml", std::string(pom)},
                                       {"META-INF/MANIFEST.MF", std::string(manifest)}});
  auto zip = tessary::archive::ZipArchive::Open(path);
  Check(zip.has_value(), "a JAR built here does not open");
  tessary::java::Transcript log(true);
  tessary::java::ArchiveCoordinates found = tessary::java::ExtractFromArchive(**zip, path, log);
  for (const auto& e : found.errors) Check(!e.empty(), "an empty error");
  (void)(*zip)->close();
  return 0;
}
