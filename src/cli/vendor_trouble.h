#pragma once
// A refused or unreachable vendor repository looks, in a report, exactly like
// "the vendor rebuilt none of this". The check run says so: as a categorised
// error of each result whose lookups met it, and once on standard error.

#include <string>

#include "analyzer/result.h"
#include "remote/ecosystems.h"

namespace tessary::cli {

// Adds to `result` what went wrong with the lookups made between `before` and
// `after` (nothing when nothing did).
void AttachVendorTrouble(const remote::LookupTrouble& before, const remote::LookupTrouble& after,
                         const std::string& artifact, const std::string& repositoryURL, analyzer::Result& result);

// One line on standard error per kind of trouble the run met, whatever the
// verbose and quiet flags say: a wrong token must never pass unnoticed.
void ReportVendorTrouble(const remote::LookupTrouble& run, const std::string& repositoryURL);

}  // namespace tessary::cli
