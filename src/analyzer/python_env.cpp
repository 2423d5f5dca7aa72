// Installed Python environments: every distribution of a site-packages
// directory becomes one nested result, judged by the environment's SBOM
// document, the package's own SBOM, or the image's APK SBOM database.

#include "analyzer/python_env.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include "platform/paths.h"
#include "platform/strings.h"
#include "sbom/apk_database.h"
#include "sbom/spdx.h"

namespace tessary::analyzer {
namespace {

// Inside an image (the only place with a database) every SBOM read must stay
// within the unpacked layers: a link there may point anywhere on this machine.
const std::string& confinement(APKDatabase db) {
  // Static because the function returns a reference: without a database it still has to name a
  // string that outlives the call.
  static const std::string anywhere;
  return db ? db->root() : anywhere;
}

using python::PythonPackageInfo;

// Labels of the evidence, as the nested results carry them.
constexpr const char* kLabelSBOMMetadata = "SBOM metadata";
// This label and the next both come from databaseCheck. "APK database" marks a package that the
// SBOM document lists without evidence of a rebuild, "SBOM database" one for which no SBOM entry
// or file was found. groupOf puts both into the same group.
constexpr const char* kLabelAPKDatabase = "APK database";
constexpr const char* kLabelSBOMDatabase = "SBOM database";
constexpr const char* kLabelPerPackage = "per-package SBOM";
constexpr const char* kLabelNone = "none";
// The labels of the two database questions summarize asks itself; the standard analysis does not
// set them.
constexpr const char* kLabelSummaryDatabase = "sbom-database";
constexpr const char* kLabelSummaryBundled = "bundled-dependency";

std::string pct(double v) { return fmt::format("{:.1f}", v); }

// A percentage, 0 for an empty whole instead of a division by zero. The cast comes before the
// division, so 1 of 3 gives 33.33…, which pct prints as "33.3", and not an integer 0.
double share(int part, int whole) { return whole == 0 ? 0 : static_cast<double>(part) / whole * 100; }

sbom::Evidence databaseCheck(APKDatabase db, const std::string& name, const std::string& version,
                             const std::string& packagePath) {
  // A null database yields the default Evidence, so callers can test `verified` without testing
  // the database first.
  if (!db) return {};
  return db->checkSBOMDatabasePackageVerificationWithPath(name, version, packagePath);
}

NestedResult packageResult(const PythonPackageInfo& p) {
  // Path holds the package's name, not a file path; summarize matches nested results to packages
  // by it. Coverage is left for the caller to raise, and a value above 0 is what counts as
  // verified from then on.
  NestedResult n;
  n.Path = p.Name;
  n.Coordinates = p.coordinates();
  return n;
}

// The method is added to the environment's result, not to the package's nested result, so the path
// joined from directory and name is what ties it to the package.
void addSBOMMethod(Analyzer& a, Result& result, const std::string& dir, const PythonPackageInfo& p,
                   const sbom::VerificationDetail& d) {
  a.verbosePrintf("Package {} verified via SBOM field '{}': {} (matched indicator: '{}')\n", p.Name, d.Field, d.Value,
                  d.Indicator);
  result.VerificationMethods.push_back({vocab::kMethodSBOM, vocab::kLocal, JoinPath(dir, p.Name),
                                        "Package verified via SBOM field '" + d.Field + "' (matched: '" + d.Indicator +
                                            "')"});
}

void addDatabaseMethod(Analyzer& a, Result& result, const std::string& dir, const PythonPackageInfo& p,
                       const std::string& message) {
  a.verbosePrintf("Package {} verified via SBOM database: {}\n", p.Name, message);
  result.VerificationMethods.push_back(
      {vocab::kMethodAPK, vocab::kLocal, JoinPath(dir, p.Name), "Package verified via SBOM database (" + message + ")"});
}

Expected<std::vector<PythonPackageInfo>> listPackages(Analyzer& a, const std::string& dir) {
  auto packages = python::listPythonPackagesInSitePackages(dir, *a.diagnostics());
  if (!packages) return Fail(Error::Wrap(packages.error(), "failed to list packages"));
  return packages;
}

bool directoryExists(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a linked site-packages directory is found. Every failure, a dangling
  // link included, reads as absent.
  return ::stat(dir.c_str(), &st) == 0;
}

// The summary group of a package the standard analysis verified, by its label.
std::vector<PythonPackageResult>& groupOf(PythonVerificationSummary& s, const std::string& label) {
  if (label == vocab::kMethodSignature) return s.SignatureVerifiedPackages;
  if (label == kLabelPerPackage || label == kLabelSBOMMetadata) return s.PerPackageSBOMPackages;
  if (label == vocab::kMethodSBOM || label == kLabelSBOMDatabase || label == kLabelAPKDatabase)
    return s.SBOMDatabasePackages;
  // Reached by the bundled label and by any label not named above, so a new label needs its own
  // line here to appear in another group.
  return s.BundledDependencyPackages;
}

// The summary of an environment whose standard analysis is `result`. With a
// database, packages it verifies replace their unverified nested results and
// the result's coverage and details become the summary's.
PythonVerificationSummary summarize(Analyzer& a, const Ctx& ctx, const std::string& dir, Result& result,
                                    APKDatabase db, bool rewriteResult) {
  PythonVerificationSummary summary;
  // Set before the packages are listed, so an environment that cannot be listed or is empty still
  // counts as processed, with zero totals.
  summary.EnvironmentsProcessed = 1;
  auto packages = python::listPythonPackagesInSitePackages(dir, *a.diagnostics());
  if (!packages) {
    if (rewriteResult) result.Details = "Failed to list packages: " + packages.error().message();
    return summary;
  }
  if (packages->empty()) {
    if (rewriteResult) result.Details = "No Python packages found";
    return summary;
  }

  // Names the standard analysis already verified. They keep their verdict and are not put to the
  // database again.
  std::set<std::string> alreadyVerified;
  for (const auto& n : result.NestedResults)
    if (n.VerificationCoverage > 0) alreadyVerified.insert(n.Path);
  a.verbosePrintf("Found {} Python packages total, {} already verified by standard methods\n", packages->size(),
                  alreadyVerified.size());
  int verified = static_cast<int>(alreadyVerified.size());

  for (const auto& p : *packages) {
    // A cancelled run stops with what it has. Packages not reached appear in no group, yet
    // TotalPackages covers them, so they count in UnverifiedPackages.
    if (ctx.err()) break;
    if (alreadyVerified.count(p.Name)) {
      for (const auto& n : result.NestedResults) {
        // Skips an unverified record of the same name, so the group and details come from the
        // record that verified the package.
        if (n.Path != p.Name || n.VerificationCoverage <= 0) continue;
        groupOf(summary, n.VerificationMethod).push_back({p.Name, p.Version, true, n.VerificationMethod, n.Details, dir});
        break;
      }
      continue;
    }
    // The label follows the question being asked: it changes only when the first one fails and the
    // package's path is tried. If both fail it is not used.
    const char* label = kLabelSummaryDatabase;
    sbom::Evidence e;
    if (db) {
      e = db->checkSBOMDatabaseVerification(p.Name, p.Version);
      if (!e.verified) {
        e = db->checkPackageFileVerification(p.Name, p.Version, JoinPath(dir, p.Name));
        label = kLabelSummaryBundled;
      }
    }
    if (!e.verified) {
      summary.UnverifiedPackagesList.push_back({p.Name, p.Version, false, kLabelNone, "not found in SBOM database", dir});
      continue;
    }
    // This compares pointers, not text. It works because `label` is only set from the two summary
    // constants; a label from another string would land in the bundled group.
    auto& group = label == kLabelSummaryDatabase ? summary.SBOMDatabasePackages : summary.BundledDependencyPackages;
    group.push_back({p.Name, p.Version, true, label, e.message, dir});
    NestedResult n = packageResult(p);
    n.VerificationCoverage = 100;
    n.Details = e.message;
    n.VerificationMethod = label;
    // The standard analysis' unverified record of this package is replaced,
    // so a package is never listed both unverified and verified.
    auto it = std::find_if(result.NestedResults.begin(), result.NestedResults.end(),
                           [&](const NestedResult& r) { return r.Path == p.Name && r.VerificationCoverage <= 0; });
    // There is no record to replace when the standard analysis failed and left the list empty; the
    // package is then appended.
    if (it != result.NestedResults.end()) *it = std::move(n);
    else result.NestedResults.push_back(std::move(n));
    ++verified;
  }

  summary.TotalPackages = static_cast<int>(packages->size());
  summary.VerifiedPackages = verified;
  // With 10 packages, 6 verified by the standard analysis and 2 more by the database, `verified`
  // is 8, leaving 2 unverified and a coverage of 80%.
  summary.UnverifiedPackages = summary.TotalPackages - verified;
  summary.VerificationCoverage = share(verified, summary.TotalPackages);
  if (rewriteResult) {
    // The total goes first, the verified count second. This overwrites the standard analysis'
    // coverage, which did not know the packages verified in the loop above.
    SetCountedCoverage(result, {summary.TotalPackages, verified});
    result.Details = summary.VerificationCoverage > 0
                         ? fmt::format("{} of Python packages verified as built from source ({}/{})",
                                       pct(summary.VerificationCoverage) + "%", verified, summary.TotalPackages)
                         : fmt::format("No Python packages verified as built from source (0/{})", summary.TotalPackages);
  }
  return summary;
}

// The text between the last "(" and the ")" that closes it, when there is
// some; otherwise the whole text.
std::string shortenedDetails(const std::string& details) {
  // The last "(" is the innermost of a nested pair: "a (b (c) d)" gives "c". "Version: 1.0
  // (verified via X)" gives "verified via X", while "x ()" and an unclosed "x (y" come back whole.
  auto open = details.rfind('(');
  if (open == std::string::npos) return details;
  auto close = details.find(')', open);
  if (close == std::string::npos || close == open + 1) return details;
  return details.substr(open + 1, close - open - 1);
}

}  // namespace

// Looks for evidence from the widest place to the narrowest: an SBOM of the virtual environment,
// then one of its site-packages directory, then one per package. The first document found decides
// which analysis runs.
Expected<Result> analyzePythonPackagesWithSBOM(Analyzer& a, const Ctx& ctx, const std::string& venv, APKDatabase db) {
  std::string sitePackages = python::findSitePackagesInVenv(venv);
  if (sitePackages.empty()) return Fail("could not find site-packages directory in venv: " + venv);
  a.verbosePrintf("Analyzing Python venv site-packages: {}\n", sitePackages);
  if (std::string sbomPath = python::findSBOMInVenv(venv, *a.diagnostics(), confinement(db)); !sbomPath.empty())
    return analyzePythonPackagesWithSBOMAndPath(a, ctx, sitePackages, sbomPath, db);
  return analyzePythonSitePackages(a, ctx, sitePackages, db);
}

Expected<Result> analyzePythonSitePackages(Analyzer& a, const Ctx& ctx, const std::string& dir, APKDatabase db) {
  // A missing directory is an error, while an existing one without packages is a successful result
  // with zero counts. Callers can tell the two apart.
  if (!directoryExists(dir)) {
    a.verbosePrintf("Directory does not exist: {}\n", dir);
    return Fail("directory does not exist: " + dir);
  }
  a.verbosePrintf("Processing Python site-packages directory: {}\n", dir);
  // Once a document for the whole directory is found, the packages' own SBOMs are not read, even
  // if that document then fails to parse.
  if (std::string sbomPath = python::findSBOMInSitePackages(dir, *a.diagnostics(), confinement(db)); !sbomPath.empty())
    return analyzePythonPackagesWithSBOMAndPath(a, ctx, dir, sbomPath, db);
  return analyzePythonPackagesWithPerPackageSBOMs(a, ctx, dir, db);
}

// Judges each package by its entry in the one document first and by the database second. Failing
// to list the packages or a cancelled run fails the call; an unreadable document does not.
Expected<Result> analyzePythonPackagesWithSBOMAndPath(Analyzer& a, const Ctx& ctx, const std::string& dir,
                                                      const std::string& sbomPath, APKDatabase db) {
  Result result;
  result.Details = "Python packages analysis";
  TRY_ASSIGN(auto packages, listPackages(a, dir));
  if (packages.empty()) {
    result.Details = "No Python packages found";
    SetCountedCoverage(result, {});
    return result;
  }
  a.verbosePrintf("Found {} Python packages in site-packages\n", packages.size());

  // A document that does not parse still gives a result: every package is listed as unverified,
  // and the parser's message goes into the details. The database is not asked on this path, but
  // summarize can still verify these packages when it has one.
  auto document = sbom::parseSBOM(sbomPath, confinement(db));
  if (!document) {
    a.verbosePrintf("Warning: Failed to parse SBOM file {}: {}\n", sbomPath, document.error().message());
    a.verbosePrintf("Continuing without SBOM verification\n");
    result.Details = fmt::format("Found {} Python packages (SBOM parsing failed: {})", packages.size(),
                                 document.error().message());
    SetCountedCoverage(result, {static_cast<int>(packages.size()), 0});
    for (const auto& p : packages) {
      NestedResult n = packageResult(p);
      n.Details = "Version: " + p.Version;
      n.VerificationMethod = kLabelNone;
      result.NestedResults.push_back(std::move(n));
    }
    return result;
  }

  a.verbosePrintf("SBOM contains {} packages\n", document->Packages.size());
  // The values point into document->Packages, so the document must stay alive and its list
  // unchanged while the map is in use.
  std::map<std::string, const sbom::SBOMPackage*> lookup;
  for (const auto& sp : document->Packages) {
    a.verbosePrintf("  - SBOM package: {} (version: {})\n", sp.Name, sp.Version);
    // Entered under three spellings, because package and SBOM may differ in "-" and "_": "a-b_c"
    // is also found as "a_b_c" and "a-b-c". When two packages share a spelling, the later one
    // takes it.
    for (const auto& key : {sp.Name, strings::Join(strings::Split(sp.Name, "-"), "_"),
                            strings::Join(strings::Split(sp.Name, "_"), "-")})
      lookup[key] = &sp;
  }
  // Only logged here: in a document covering many packages each must carry its own evidence. In a
  // per-package SBOM the creator alone is enough.
  if (sbom::isSBOMCreatedByOrvane(*document)) a.verbosePrintf("SBOM was created by Orvane\n");

  int verified = 0;
  for (const auto& p : packages) {
    // Cancellation fails the whole analysis instead of returning a shorter list, whose counts
    // would look like those of a complete one.
    if (Error e = ctx.err()) return Fail(e);
    NestedResult n = packageResult(p);
    const sbom::SBOMPackage* found = nullptr;
    // The exact name goes first and the first hit ends the search, so a package listed as written
    // is preferred to one that matches only after respelling.
    for (const auto& key : {p.Name, strings::Join(strings::Split(p.Name, "-"), "_"),
                            strings::Join(strings::Split(p.Name, "_"), "-")}) {
      if (auto it = lookup.find(key); it != lookup.end()) {
        found = it->second;
        break;
      }
    }
    std::string packagePath = JoinPath(dir, p.Name);
    if (found) {
      // The document's own evidence wins, and the database is not asked when it suffices. Only one
      // method is therefore recorded per package.
      if (auto detail = sbom::isPackageRebuiltByOrvane(*found)) {
        n.VerificationCoverage = 100;
        n.Details = "Version: " + p.Version + " (verified via SBOM metadata - verified as built from source by Orvane)";
        n.VerificationMethod = kLabelSBOMMetadata;
        addSBOMMethod(a, result, dir, p, *detail);
      } else if (auto e = databaseCheck(db, p.Name, p.Version, packagePath); e.verified) {
        n.VerificationCoverage = 100;
        n.Details = "Version: " + p.Version + " (verified via APK database - " + e.message + ")";
        n.VerificationMethod = kLabelAPKDatabase;
        addDatabaseMethod(a, result, dir, p, e.message);
      } else {
        // Coverage stays unraised although the label is the same as for a verified package: the
        // label tells where the verdict came from, the coverage what it was.
        n.Details = "Version: " + p.Version + " (checked via SBOM - not built from source, not in SBOM database)";
        n.VerificationMethod = kLabelSBOMMetadata;
      }
    } else if (auto e = databaseCheck(db, p.Name, p.Version, packagePath); e.verified) {
      n.VerificationCoverage = 100;
      n.Details = "Version: " + p.Version + " (verified via SBOM database - " + e.message + ")";
      n.VerificationMethod = kLabelSBOMDatabase;
      addDatabaseMethod(a, result, dir, p, e.message);
    } else {
      n.Details = "Version: " + p.Version + " (not found in SBOM, not in APK database)";
      a.verbosePrintf("Package {} not found in SBOM (tried exact match and normalized variations) or APK database\n",
                      p.Name);
    }
    if (n.VerificationCoverage > 0) ++verified;
    result.NestedResults.push_back(std::move(n));
  }

  int total = static_cast<int>(packages.size());
  // Must come before the details below, which print the coverage it sets: 3 of 4 packages read
  // "75.0%".
  SetCountedCoverage(result, {total, verified});
  result.Details = fmt::format("Python packages: {} of {} packages verified ({}%)", verified, total,
                               pct(result.VerificationCoverage));
  if (verified > 0) result.PrimaryMethod = vocab::kPrimarySBOMMetadata;
  return result;
}

// Judges each package by the SBOM at its own path and asks the database only where nothing is
// found there. A file that is present but unusable leaves its package unverified without that
// second question.
Expected<Result> analyzePythonPackagesWithPerPackageSBOMs(Analyzer& a, const Ctx& ctx, const std::string& dir,
                                                          APKDatabase db) {
  Result result;
  result.Details = "No Python packages found";
  TRY_ASSIGN(auto packages, listPackages(a, dir));
  if (packages.empty()) {
    SetCountedCoverage(result, {});
    return result;
  }
  a.verbosePrintf("Found {} Python packages in site-packages\n", packages.size());

  int verified = 0;
  // Counts the SBOMs present, including those that are no regular file or do not parse. It only
  // chooses the wording and primary method at the end and has no part in the coverage.
  int sbomFiles = 0;
  for (const auto& p : packages) {
    if (Error e = ctx.err()) return Fail(e);
    NestedResult n = packageResult(p);
    std::string own = python::perPackageSBOMPath(dir, p);
    struct stat st {};
    // Inside an image a link is never taken for the SBOM it names; on the
    // user's own machine it is theirs to follow.
    if ((db ? ::lstat(own.c_str(), &st) : ::stat(own.c_str(), &st)) != 0) {
      // Also reached when the path cannot be examined for another reason, since every failure of
      // the call above is treated as no SBOM.
      if (auto e = databaseCheck(db, p.Name, p.Version, JoinPath(dir, p.Name)); e.verified) {
        n.VerificationCoverage = 100;
        n.Details = "Version: " + p.Version + " (verified via SBOM database - " + e.message + ")";
        n.VerificationMethod = kLabelSBOMDatabase;
        addDatabaseMethod(a, result, dir, p, e.message);
      } else {
        n.Details = "Version: " + p.Version + " (no SBOM found, not in SBOM database)";
        n.VerificationMethod = kLabelNone;
        a.verbosePrintf("No SBOM found for package {} (looked at {}), and not found in SBOM database\n", p.Name, own);
      }
    } else if (!S_ISREG(st.st_mode)) {
      // With a database the check above does not follow links, so a link ends here whatever it
      // names. Without one, only the target's type matters, and a directory, for example, ends
      // here.
      ++sbomFiles;
      a.verbosePrintf("Warning: SBOM for package {} is not a regular file: {}\n", p.Name, own);
      n.Details = "Version: " + p.Version + " (SBOM is not a regular file)";
      n.VerificationMethod = kLabelNone;
    } else {
      ++sbomFiles;
      a.verbosePrintf("Found SBOM for package {} at {}\n", p.Name, own);
      auto document = sbom::parseSBOM(own, confinement(db));
      if (!document) {
        a.verbosePrintf("Warning: Failed to parse SBOM for {}: {}\n", p.Name, document.error().message());
        n.Details = "Version: " + p.Version + " (SBOM parsing failed)";
        n.VerificationMethod = kLabelNone;
      } else {
        // Either kind of evidence is enough. A document's creator gives a first detail, and the
        // first package in it marked as rebuilt replaces that with its own field and value, so the
        // recorded method names the more specific evidence.
        std::optional<sbom::VerificationDetail> detail;
        if (sbom::isSBOMCreatedByOrvane(*document))
          detail = sbom::VerificationDetail{"creationInfo", "SBOM created by Orvane tools", "orvane"};
        for (const auto& sp : document->Packages) {
          if (auto d = sbom::isPackageRebuiltByOrvane(sp)) {
            detail = d;
            break;
          }
        }
        // Set for both outcomes, since the SBOM was read either way; only the coverage below
        // separates them.
        n.VerificationMethod = kLabelPerPackage;
        if (detail) {
          n.VerificationCoverage = 100;
          n.Details = "Version: " + p.Version + " (verified via per-package SBOM - built from source by Orvane)";
          addSBOMMethod(a, result, dir, p, *detail);
        } else {
          n.Details = "Version: " + p.Version + " (SBOM found but not built from source by Orvane)";
        }
      }
    }
    if (n.VerificationCoverage > 0) ++verified;
    result.NestedResults.push_back(std::move(n));
  }

  int total = static_cast<int>(packages.size());
  SetCountedCoverage(result, {total, verified});
  // Without a single SBOM file the details say so and no primary method is set. Packages verified
  // by the database are still part of the coverage set above.
  if (sbomFiles == 0) {
    result.Details = fmt::format("Found {} Python packages (no SBOM files found)", total);
    return result;
  }
  result.Details = fmt::format("Python packages: {} of {} packages verified via per-package SBOMs ({}%)", verified,
                               total, pct(result.VerificationCoverage));
  if (verified > 0) result.PrimaryMethod = vocab::kPrimaryPerPackageSBOM;
  return result;
}

std::pair<Result, PythonVerificationSummary> analyzePythonSitePackagesWithSummary(Analyzer& a, const Ctx& ctx,
                                                                                  const std::string& dir,
                                                                                  APKDatabase db) {
  // Stays empty of nested results when the standard analysis fails. summarize then finds nothing
  // verified yet and puts every package it can list to the database, so a failure here does not
  // end the environment's analysis.
  Result result;
  if (auto standard = analyzePythonSitePackages(a, ctx, dir, db)) {
    result = std::move(*standard);
  } else {
    a.verbosePrintf("Warning: Standard Python analysis failed: {}\n", standard.error().message());
    result.Details = "Python packages analysis";
  }
  // Has to run before the result is moved out, because it rewrites the coverage, details and
  // nested results in place.
  PythonVerificationSummary summary = summarize(a, ctx, dir, result, db, true);
  return {std::move(result), std::move(summary)};
}

std::string formatPythonVerificationSummary(const std::vector<PythonVerificationSummary>& summaries) {
  // The first occurrence of a package (name and version) decides its group.
  PythonVerificationSummary merged;
  std::set<std::string> seen;
  // Keeps a package only if its name and version were not taken before, whichever group it was in,
  // so each pair is counted once over all environments.
  auto take = [&](const std::vector<PythonPackageResult>& from, std::vector<PythonPackageResult>& to) {
    for (const auto& p : from)
      if (seen.insert(p.Name + "-" + p.Version).second) to.push_back(p);
  };
  // Earlier environments win, and within one the groups win in the order below. A package "x 1.0"
  // that is unverified in the first environment and verified in the second is therefore shown as
  // unverified.
  for (const auto& s : summaries) {
    take(s.SignatureVerifiedPackages, merged.SignatureVerifiedPackages);
    take(s.SBOMDatabasePackages, merged.SBOMDatabasePackages);
    take(s.PerPackageSBOMPackages, merged.PerPackageSBOMPackages);
    take(s.BundledDependencyPackages, merged.BundledDependencyPackages);
    take(s.UnverifiedPackagesList, merged.UnverifiedPackagesList);
  }
  // Every distinct package went into exactly one group, so subtracting the unverified list leaves
  // the sum of the other four.
  int total = static_cast<int>(seen.size());
  if (total == 0) return {};
  int unverified = static_cast<int>(merged.UnverifiedPackagesList.size());
  int verified = total - unverified;

  // The parentheses matter: with braces the string would hold two characters, the one with code 60
  // and "=", instead of sixty "=".
  const std::string rule(60, '=');
  std::string out = "\n" + rule + "\nPython Package Verification Summary\n" + rule + "\n";
  if (verified > 0) {
    out += fmt::format("✅ Verified ({}% - {}/{} packages):\n", pct(share(verified, total)), verified, total);
    struct Group {
      const char* header;
      const std::vector<PythonPackageResult>* packages;
      bool shorten;
    };
    // Holds pointers into `merged`, which outlives the table. Only the database group is
    // shortened: its details may be a full sentence with the evidence in parentheses, or the
    // database's bare message.
    const Group groups[] = {{"  🔒 Signature Verified", &merged.SignatureVerifiedPackages, false},
                            {"  📁 SBOM Database", &merged.SBOMDatabasePackages, true},
                            {"  📋 Per-Package SBOMs", &merged.PerPackageSBOMPackages, false},
                            {"  📦 Bundled Dependencies", &merged.BundledDependencyPackages, false}};
    for (const auto& g : groups) {
      if (g.packages->empty()) continue;
      out += fmt::format("{} ({} packages):\n", g.header, g.packages->size());
      for (const auto& p : *g.packages)
        out += fmt::format("    • {} {} → {}\n", p.Name, p.Version, g.shorten ? shortenedDetails(p.Details) : p.Details);
    }
  }
  if (unverified > 0) {
    if (verified > 0) out += "\n";
    out += fmt::format("❌ Unverified ({}% - {}/{} packages):\n", pct(share(unverified, total)), unverified, total);
    const auto& list = merged.UnverifiedPackagesList;
    for (size_t i = 0; i < list.size() && i < 10; ++i)
      out += fmt::format("  • {} {} ({})\n", list[i].Name, list[i].Version, list[i].Details);
    // With 13 unverified packages ten are listed and this line reads "and 3 more packages". The
    // reason shown is that of the eleventh and stands for the rest; list[10] exists because the
    // size was just checked.
    if (list.size() > 10) out += fmt::format("  ... and {} more packages ({})\n", list.size() - 10, list[10].Details);
  }
  return out + rule + "\n";
}

void logPythonVerificationSummary(const Diagnostics& diagnostics,
                                  const std::vector<PythonVerificationSummary>& summaries) {
  // Empty when the summaries hold no packages, and then nothing is logged, not even the frame.
  std::string text = formatPythonVerificationSummary(summaries);
  // One write, so summaries of environments analysed side by side never mix.
  if (!text.empty()) diagnostics.info(text);
}

Expected<Result> analyzePythonEnvironment(Analyzer& a, const Ctx& ctx, const std::string& dir,
                                          PythonEnvironmentKind kind) {
  bool venv = kind == PythonEnvironmentKind::VirtualEnv;
  // The null database switches off the database questions and leaves SBOM reads unconfined, as is
  // meant for an environment on the user's own machine.
  auto standard = venv ? analyzePythonPackagesWithSBOM(a, ctx, dir, nullptr) : analyzePythonSitePackages(a, ctx, dir, nullptr);
  if (!standard) return standard;
  // Outside an image there is no database, so the summary only groups the
  // standard verdicts; the result stays the standard analysis'.
  Result copy = *standard;
  // Looked up again because summarize lists the packages of a site-packages directory, not of a
  // virtual environment. The analysis above succeeded, so the lookup already worked once for this
  // one.
  std::string sitePackages = venv ? python::findSitePackagesInVenv(dir) : dir;
  // Serves the log only. With no database and rewriting off, summarize does not change the copy;
  // it is there because the function takes a result it may modify.
  logPythonVerificationSummary(*a.diagnostics(), {summarize(a, ctx, sitePackages, copy, nullptr, false)});
  return standard;
}

}  // namespace tessary::analyzer
