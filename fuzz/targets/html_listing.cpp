// HTML directory listings of generic repositories (Maven layout and Python's
// simple index): the records and links found, never a failure. The first
// line is the folder's path, the rest the page.
#include <string>

#include "../support.h"
#include "inventory/generic.h"

using tessary::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [path, page] = tessary::fuzz::SplitOnce(tessary::fuzz::AsText(data, size), "\n");
  std::string html(page);
  for (const auto& record : tessary::inventory::JavaRecordsFromListing(html, std::string(path))) (void)record;
  for (const auto& link : tessary::inventory::PythonLinksFromListing(html)) {
    Check(link.size() <= html.size(), "a link longer than the page");
  }
  return 0;
}
