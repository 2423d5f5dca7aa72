#pragma once
// The inventory file: one JSON object with "artifacts", "ecosystem" and
// "source", written the way the reports are (keys sorted, two-blank indent,
// <, > and & escaped) but without a final line feed.

#include <string>

#include "inventory/generator.h"
#include "platform/error.h"

namespace tessary::inventory {

// The file's bytes. Written straight from the records rather than through a
// document tree, which would cost several times the records' size.
std::string EncodeInventory(const std::string& ecosystem, const std::string& source, const Records& records);

// Replaces `path` with `data` (mode 0600) atomically: the bytes go to a
// temporary file beside it, which is renamed over it, so an interrupted run
// leaves either the old file or the new one. Missing parent directories are
// made with 0750 (failure: "failed to create output directory: ..."); other
// failures read "failed to write inventory to file: ...".
Status WriteInventoryFile(const std::string& path, const std::string& data);

}  // namespace tessary::inventory
