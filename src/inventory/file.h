#pragma once
// The inventory file: one JSON object with "artifacts", "ecosystem" and
// "source", written the way the reports are (keys sorted, two-blank indent,
// <, > and & escaped) but without a final line feed.

#include <functional>
#include <string>
#include <string_view>

#include "inventory/generator.h"
#include "platform/error.h"

namespace tessary::inventory {

// The file's bytes, handed to `sink` in pieces of about 1 MiB. Written
// straight from the records rather than through a document tree, which would
// cost several times the records' size. Stops at the first error of `sink`.
Status EncodeInventory(const std::string& ecosystem, const std::string& source, const Records& records,
                      const std::function<Status(std::string_view)>& sink);
// The whole file as one text.
std::string EncodeInventory(const std::string& ecosystem, const std::string& source, const Records& records);

// Writes the inventory to `path` (mode 0600) by WriteOutputFile: a regular
// file is replaced atomically (a temporary file beside it, renamed over it),
// so an interrupted run leaves either the old file or the new one; a link's
// target the same way; a device, a named pipe or standard output is written
// into. Missing parent
// directories are made with 0750 (failure: "failed to create output
// directory: ..."); other failures read "failed to write inventory to file: ...".
Status WriteInventoryFile(const std::string& path, const std::string& ecosystem, const std::string& source,
                          const Records& records);

}  // namespace tessary::inventory
