// A ZIP opened (layout checks, then the ZIP library) and extracted into a
// scratch directory: every file written lies inside it, is a regular file no
// larger than its entry declares, and the clean-up removes them all.
#include <sys/stat.h>

#include <filesystem>

#include "../support.h"
#include "archive/extractor.h"
#include "archive/zip_archive.h"
#include "platform/paths.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessary::fuzz::Scratch scratch;
  std::string path = scratch.write("input.zip", tessary::fuzz::AsText(data, size));
  std::string target = scratch.path() + "/out";
  Check(::mkdir(target.c_str(), 0700) == 0, "cannot create the target directory");

  auto zip = tessary::archive::ZipArchive::Open(path);
  if (!zip) {
    Check(zip.error().contains("not a valid zip file"), "a refusal that does not say the file is not a valid zip");
    return 0;
  }
  auto extractor = tessary::archive::Extractor::NewExtractor();
  tessary::archive::Extraction extraction = extractor.ExtractZipReader(**zip, target);
  for (const auto& file : extraction.files) {
    Check(tessary::WithinDirectory(file.FullPath, target), "an entry was written outside the target");
    struct stat st {};
    Check(::lstat(file.FullPath.c_str(), &st) == 0, "a file reported written does not exist");
    Check(S_ISREG(st.st_mode), "an entry was written as something other than a regular file");
    Check(st.st_size <= file.Size, "a file holds more than its entry declares");
  }
  tessary::archive::CleanupExtractedFiles(extraction.files);
  (void)(*zip)->close();

  // Only directories may stay behind after the clean-up.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
    Check(entry.is_directory() && !entry.is_symlink(), "the clean-up left a file in the target");
  }
  return 0;
}
