#pragma once
// The subset of SPDX 2.x JSON that tells whether a document, or a package in
// it, comes from the vendor's rebuild, and the vendor indicators looked for.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tessary::sbom {

// A supplier or originator: the JSON value as written, reduced to its text
// (a string itself, or the "name" string of an object; otherwise empty).
struct SBOMEntity {
  bool present = false;
  std::string text;
};

struct CreationInfo {
  std::string Created;
  std::vector<std::string> Creators;
  std::string Comment;
};

struct SBOMPackage {
  std::string Name;
  std::string Version;
  SBOMEntity Supplier;
  SBOMEntity Originator;
  std::string BuiltDate;
  std::string VersionInfo;
  bool RebuiltByOrvane = false;
  std::string Comment;
  std::vector<std::string> Attribution;
};

struct SBOM {
  std::optional<CreationInfo> creationInfo;
  std::vector<SBOMPackage> Packages;
};

// Why a package counts as the vendor's: the field, its value as written and
// the indicator found in it.
struct VerificationDetail {
  std::string Field;
  std::string Value;
  std::string Indicator;
};

// The largest SBOM document read (larger ones fail to parse).
inline constexpr size_t kMaxSBOMBytes = 64 * 1024 * 1024;

// Decodes a document: member names matched without regard to case (an exact
// match preferred), unknown members ignored; a member of the wrong JSON type,
// or nesting deeper than the parser allows, fails the document.
Expected<SBOM> decodeSBOM(std::string_view text);

// Reads a regular file of at most kMaxSBOMBytes ("failed to read SBOM file:
// ...") and decodes it ("failed to parse SBOM JSON: ..."); `confinedTo` as
// for readRegularFile.
Expected<SBOM> parseSBOM(const std::string& path, const std::string& confinedTo = {});

// The vendor indicators in the order they are searched for (the registry host
// is a setting).
std::vector<std::string> vendorIndicators();
// The first indicator contained in `text` lower-cased, or "".
std::string findIndicator(const std::string& text);

// A creator or the creation comment carries an indicator.
bool isSBOMCreatedByOrvane(const SBOM& sbom);

// The explicit flag, then supplier, originator, comment and attribution texts;
// the first match gives the detail.
std::optional<VerificationDetail> isPackageRebuiltByOrvane(const SBOMPackage& package);

}  // namespace tessary::sbom
