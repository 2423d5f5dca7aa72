// The bundle files published beside artifacts: the kind told from the bytes,
// and a cosign version-1 bundle decoded into files, which must land in the
// directory given and nowhere else.
#include <filesystem>

#include "../support.h"
#include "platform/paths.h"
#include "verify/bundle_types.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tessary::fuzz::AsText(data, size);
  if (auto format = tessary::verify::DetectBundleFormat(text)) {
    (void)tessary::verify::BundleFormatName(*format);
  } else {
    Check(!format.error().message().empty(), "an error without a text");
  }

  auto bundle = tessary::verify::ParseCosignV1Bundle(text);
  if (!bundle) return 0;
  tessary::fuzz::Scratch scratch;
  if (auto files = bundle->DecodeToFiles(scratch.path())) {
    Check(tessary::WithinDirectory(files->signaturePath, scratch.path()), "the signature was written outside");
    Check(tessary::WithinDirectory(files->certificatePath, scratch.path()), "the certificate was written outside");
    Check(std::filesystem::is_regular_file(files->signaturePath), "the signature file is missing");
    Check(std::filesystem::is_regular_file(files->certificatePath), "the certificate file is missing");
  }
  return 0;
}
