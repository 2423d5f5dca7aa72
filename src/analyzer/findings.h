#pragma once
// What a report of problems says about one analysed item: nothing when the
// vendor proved it or when it only holds other items (an archive, a
// directory, an environment, an image), else the kind of trouble, worst
// first: its bytes differ from the vendor's copy, a signature was there but
// did not verify, the vendor's repository could not be asked, or simply no
// evidence.

#include <string_view>

#include "analyzer/result.h"

namespace tessary::analyzer {

enum class Finding { None, ChecksumMismatch, SignatureFailed, VendorUnreachable, NotVerified };

// Every finding but None, in the order reports list their rules.
inline constexpr Finding kFindings[] = {Finding::NotVerified, Finding::ChecksumMismatch, Finding::SignatureFailed,
                                        Finding::VendorUnreachable};

// `name` is where the item lies (its location, or the input as given).
Finding FindingOf(std::string_view name, const Result& result);
Finding FindingOf(const NestedResult& n);

// True for what is judged as one artifact or package rather than as the
// items it holds: Java archives and wheels, packages (items with
// coordinates), and files with nothing nested.
bool IsJudgedArtifact(std::string_view name, const std::string& coordinates, bool hasNested);

}  // namespace tessary::analyzer
