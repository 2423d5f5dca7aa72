#pragma once
// The analysis records every analysis returns, and the coverage rules that
// roll nested results up into a parent and tally several inputs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::analyzer {

// One piece of evidence examined. Type: "signature", "checksum", "sbom", "apk";
// Location: "local" or "remote".
struct VerificationMethod {
  std::string Type;
  std::string Location;
  std::string Path;
  std::string Details;
  bool operator==(const VerificationMethod&) const = default;
};

// One categorised failure the user can act on.
struct VerificationError {
  std::string Type;
  std::string Message;
  std::string Remediation;
  std::string Path;
  bool operator==(const VerificationError&) const = default;
};

// One item found inside a parent: a nested archive, a layer artifact, a package.
// Path is where the analysis found it (a temporary file for archive members);
// Location is where the user finds it: the input, then the path inside each
// archive, joined by "!/" ("app.war!/WEB-INF/lib/a.jar"). Empty for packages.
// Location comes last so that records written as lists of values still read.
// AnalysedPath is the file or directory the analysis read (for a member, its
// temporary copy): never reported, it lets a report say what the analysis
// found in that copy of the item where the user finds it.
struct NestedResult {
  std::string Path;
  double VerificationCoverage = 0;
  std::string Details;
  std::string Coordinates;
  std::vector<NestedResult> NestedResults;
  std::vector<::tessary::analyzer::VerificationMethod> VerificationMethods;
  std::string VerificationMethod;
  std::vector<VerificationError> VerificationErrors;
  std::string Location = {};
  std::string AnalysedPath = {};
  std::string SHA256 = {};  // of the item's bytes, lower-case hex, where the analysis computed it
  bool operator==(const NestedResult&) const = default;
};

// How many items an analysis weighed to give its input its own coverage.
struct ItemCount {
  int items = 0;
  int verified = 0;
  bool operator==(const ItemCount&) const = default;
};

// What names a container image the analysis read: its registry and
// repository when it was given by reference (empty for a tarball), the tag
// asked for, and the digest that pins what was read (the reference's own,
// else the manifest's, else the image ID).
struct ImageIdentity {
  std::string Registry;
  std::string Repository;
  std::string Tag;
  std::string Digest;
  bool operator==(const ImageIdentity&) const = default;
};

// The outcome of analysing one input. Counted is set by the analyses whose
// own coverage is the share of what the input holds (an environment's
// packages, an image's packages or artifacts): that share is then the
// input's headline, and these its items. Image is set by the image analysis.
struct Result {
  double VerificationCoverage = 0;
  std::string Details;
  std::string Coordinates;
  std::vector<NestedResult> NestedResults;
  std::vector<VerificationMethod> VerificationMethods;
  std::string PrimaryMethod;
  std::vector<VerificationError> VerificationErrors;
  std::optional<ItemCount> Counted = {};
  std::optional<ImageIdentity> Image = {};
  std::string SHA256 = {};  // of the input's bytes, where the analysis computed it
  bool operator==(const Result&) const = default;
};

// Facts about the input of one analysis: where it came from and where its
// signatures were found.
struct ArtifactMetadata {
  std::string OriginalURL;
  std::string MavenURLPath;
  bool FoundSignatures = false;
  std::string SignatureSource;
};

// Shared vocabulary of the records' text fields.
namespace vocab {
inline constexpr const char* kMethodSignature = "signature";
inline constexpr const char* kMethodChecksum = "checksum";
inline constexpr const char* kMethodSBOM = "sbom";
inline constexpr const char* kMethodAPK = "apk";
inline constexpr const char* kLocal = "local";
inline constexpr const char* kRemote = "remote";
inline constexpr const char* kPrimarySignature = "signature verification";
inline constexpr const char* kPrimaryChecksum = "checksum";
inline constexpr const char* kPrimaryPerPackageSBOM = "per-package SBOM verification";
inline constexpr const char* kPrimarySBOMMetadata = "SBOM metadata verification";
inline constexpr const char* kNoArtifactsInDirectory = "No artifacts found in directory";
}  // namespace vocab

// Coverage classes: verified at 100 or more, partial above 0, otherwise not
// (NaN included).
bool IsVerified(double coverage);
bool IsPartiallyVerified(double coverage);

// A nested record from a nested analysis' result: copies coverage, details,
// coordinates, nested results and methods; PrimaryMethod becomes the
// VerificationMethod. Errors are dropped (createNestedResult) or kept
// (createNestedResultFromResult).
NestedResult createNestedResult(const std::string& path, Result result);
NestedResult createNestedResultFromResult(const std::string& path, Result result);

// Nested locations are built inside out. An analysis places each item it
// found by its step from the analysed input (InArchive for a member, "!/" and
// the member's name; InDirectory for a file below a directory, "/" and the
// relative path), which also puts the step in front of the item's own
// descendants; the check run then anchors the whole tree to the input's name.
std::string InArchive(std::string_view member);
std::string InDirectory(std::string_view relative);
// `analysed` is the file or directory the item's analysis read, when that is
// not its Path.
void placeNested(NestedResult& n, const std::string& step, const std::string& analysed = {});
// Prefixes every non-empty Location below `result` with `input`, the name the
// user gave; a step into a directory does not double a trailing slash.
void AnchorLocations(Result& result, const std::string& input);

// Adds every node of the trees to the counters, depth first.
void countVerifiedArchives(const std::vector<NestedResult>& nested, int& items, int& verified);

// The result itself plus every nested result at every depth: verified / items * 100.
double CalculateOverallVerificationCoverage(const Result& result);

// Sets the result's own coverage to the share of `count`'s items that are
// verified, and marks that share as the result's headline.
void SetCountedCoverage(Result& result, ItemCount count);

// The one figure every report, the tally and the coverage gate give for a
// result: its own coverage when it was counted from what it holds, else the
// overall coverage of its tree. HeadlineItems are the items behind it.
double HeadlineCoverage(const Result& result);
ItemCount HeadlineItems(const Result& result);

struct Tally {
  int items = 0;
  int verifiedItems = 0;
  int fully = 0;
  int partially = 0;
  int notVerified = 0;
  double coverage = 0;
};

// Tally of several inputs' results (order does not matter).
Tally TallyArtifacts(const std::vector<const Result*>& results);

}  // namespace tessary::analyzer
