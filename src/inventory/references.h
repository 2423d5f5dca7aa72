#pragma once
// An inventory file read back as the references its records name, so that a
// check run can take a whole repository as input.

#include <string>
#include <vector>

#include "inventory/generator.h"
#include "platform/error.h"

namespace tessary::inventory {

struct Inventory {
  std::string ecosystem;
  std::string source;  // the listed repository's reference, as the inventory command showed it
  Records records;
};

// Reads a file written by the inventory command. Fails when it cannot be
// read, is not JSON, or has no "artifacts" array of objects of text values.
Expected<Inventory> ReadInventoryFile(const std::string& path);

// The reference one record names, as a user would type it on the command
// line: "jfrog:<origin>/artifactory/<repo>/<path>" for a JFrog listing,
// "cloudsmith:<org>/<repo>/maven/<Maven path>" for a Cloudsmith one,
// "remote:<URL of the file>" for a plain directory. Fails, saying why, when
// the record does not name one file (a Cloudsmith Python record has no file
// name; a record without the members its listing gives).
Expected<std::string> ReferenceOf(const Inventory& inventory, const Record& record);

}  // namespace tessary::inventory
