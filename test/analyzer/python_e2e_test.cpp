// Wheels and installed environments through the real binary: provenance
// bundles from a loopback stand-in for the vendor's repository checked by the
// cosign double, wheels nested in directories and ZIPs, and real venvs and
// pip installs with their printed summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/endpoints.h"
#include "support/python_env.h"
#include "support/signing.h"

namespace tessary::analyzer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Parses from the first brace on, which skips text printed ahead of the JSON. Output without a
// brace gives null, and looking up a key in that yields null again, so the caller's comparison
// fails with a readable message. The last argument of parse turns off its exceptions; malformed
// text comes back as a discarded value.
nlohmann::json jsonReport(const testing::RunOutput& run) {
  auto start = run.out.find('{');
  if (start == std::string::npos) return {};
  return nlohmann::json::parse(run.out.substr(start), nullptr, false);
}

// Gives each test one requests 2.31.0 wheel and its own signing sandbox. A test signs content with
// bundleFor, passes the bundle to run and then examines the printed report and the recorded
// requests. Both helpers read `wheel` and `fileName` at the time of the call, so a test may point
// them at another file first.
class WheelEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    wheel = testing::BuildWheel(box.dir.path(), {"requests", "2.31.0", "", ""});
    fileName = fs::path(wheel).filename().string();
    python = box.pki.pythonVendor();
  }

  // The statement carries the current file name and the digest of `content`, not of the wheel on
  // disk, so a test can get a properly signed bundle for the wrong bytes.
  std::string bundleFor(const std::string& content, const testing::SigningIdentity& id) const {
    return testing::DsseBundleJson(box.pki, id, testing::InTotoStatementJson(fileName, testing::Sha256Hex(content)));
  }

  // Runs the binary (verbose lines on standard error, beside the JSON) against a repository that answers `bundleJson` and
  // `legacy` (404 when empty) for this wheel.
  testing::RunOutput run(const std::string& bundleJson, const std::string& legacy = "",
                         const std::vector<std::string>& extra = {}) {
    // Package name and version are fixed and only the file name varies. A renamed wheel is
    // therefore answered only if the binary learned the name and version from somewhere other than
    // the file name.
    const std::string base = "/python/integrity/requests/2.31.0/" + fileName;
    // The handler captures by reference. This works because `base` and both parameters outlive the
    // server, which is destroyed when this function returns.
    testing::LoopbackServer repo([&](const testing::RecordedRequest& r) {
      if (r.path == base + "/bundle.json" && !bundleJson.empty()) return testing::Reply::Ok(bundleJson);
      if (r.path == base + "/provenance" && !legacy.empty()) return testing::Reply::Ok(legacy);
      return testing::Reply::Status(404);
    });
    std::vector<std::string> args = {"-v", "-o", "json", "-d", "--token", "t0ken", "--ecosystems-url", repo.url()};
    // Extra flags go in ahead of the wheel, which stays the last, positional argument.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(wheel);
    auto out = testing::RunTessary(box.dir, args);
    // Taken while the server still exists. Each run replaces the list of the run before.
    requests = repo.requests();
    return out;
  }

  testing::SigningSandbox box;
  testing::SigningIdentity python;
  std::string wheel, fileName;
  std::vector<testing::RecordedRequest> requests;
};

TEST_F(WheelEndToEnd, ProvenanceBundleProvesTheWheel) {
  auto out = run(bundleFor(testing::ReadFile(wheel), python));
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  auto report = jsonReport(out);
  EXPECT_EQ(report["artifactVerificationCoverage"], 100.0) << out.out;
  EXPECT_EQ(report["details"], "Fully verified by Orvane (signature verified)");
  ASSERT_FALSE(requests.empty());
  // The first request has to go to the current location; the legacy one is only a fallback.
  EXPECT_EQ(requests[0].path, "/python/integrity/requests/2.31.0/" + fileName + "/bundle.json");
  ASSERT_TRUE(requests[0].basicAuth());
  auto calls = testing::FakeCosignCalls(box.dir);
  // back() on an empty list is undefined, so the test stops here if cosign was not called.
  ASSERT_FALSE(calls.empty());
  // Provenance has to be checked against the identity for Python certificates, which differs from
  // the one used for Java signatures.
  EXPECT_THAT(calls.back().args, ::testing::Contains(endpoints::PythonCertificateIdentity()));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());

  // The legacy location serves the same bundle when the current one has none.
  auto legacy = run("", bundleFor(testing::ReadFile(wheel), python));
  EXPECT_EQ(jsonReport(legacy)["artifactVerificationCoverage"], 100.0) << legacy.out << legacy.err;
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// The provenance bundle the vendor published for a wheel, saved beside it,
// is checked with the Python identity: it proves the wheel without asking
// the vendor, where the Java identity never could.
TEST_F(WheelEndToEnd, ABundleBesideTheWheelIsCheckedWithThePythonIdentity) {
  std::ofstream(wheel + ".ovn.bundle", std::ios::binary) << bundleFor(testing::ReadFile(wheel), python);
  auto out = run("");
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_EQ(jsonReport(out)["artifactVerificationCoverage"], 100.0) << out.out << out.err;
  EXPECT_TRUE(requests.empty()) << "proved before the vendor is asked";
  auto calls = testing::FakeCosignCalls(box.dir);
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls.front().args, ::testing::Contains(endpoints::PythonCertificateIdentity()));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// A renamed wheel is looked up by the name and version of its METADATA and
// under the file name the vendor published it as, which its METADATA and
// WHEEL give (its own file name says nothing).
TEST_F(WheelEndToEnd, RenamedWheelIsFoundThroughItsMetadata) {
  std::string renamed = box.dir.path() + "/renamed.whl";
  fs::copy_file(wheel, renamed);
  wheel = renamed;  // fileName stays the published one
  auto out = run(bundleFor(testing::ReadFile(wheel), python));
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(jsonReport(out)["artifactVerificationCoverage"], 100.0) << out.err;
  EXPECT_THAT(out.err, HasSubstr("Wheel filename 'renamed.whl' doesn't follow PEP 427 convention, likely renamed\n"));
  EXPECT_THAT(out.err, HasSubstr("Successfully extracted package info from wheel METADATA: requests==2.31.0\n"));
  EXPECT_THAT(out.err, HasSubstr("Successfully verified renamed wheel using internal METADATA\n"));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/python/integrity/requests/2.31.0/requests-2.31.0-py3-none-any.whl/bundle.json");
}

// A downloaded wheel is looked up under the name its METADATA and WHEEL give,
// never its temporary file's, and proved like a local one.
TEST_F(WheelEndToEnd, ADownloadedWheelIsFoundAndProved) {
  const std::string bytes = testing::ReadFile(wheel);
  testing::LoopbackServer files([&](const testing::RecordedRequest& r) {
    return r.path == "/pkgs/dl.whl" ? testing::Reply::Ok(bytes) : testing::Reply::Status(404);
  });
  wheel = "remote:" + files.url() + "/pkgs/dl.whl";  // a name that says nothing
  auto out = run(bundleFor(bytes, python));
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_EQ(jsonReport(out)["artifactVerificationCoverage"], 100.0) << out.out << out.err;
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/python/integrity/requests/2.31.0/requests-2.31.0-py3-none-any.whl/bundle.json");
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Bundles the real tool refuses leave the wheel unverified, with its
// coordinates and the reason.
TEST_F(WheelEndToEnd, RefusedProvenanceLeavesTheWheelUnverified) {
  struct Case {
    const char* name;
    std::string bundle, legacy;
    const char* reason;  // in the verbose output
  } cases[] = {
      {"digest of other content", bundleFor("other bytes", python), "", "does not match any digest"},
      {"identity of Java signatures", bundleFor(testing::ReadFile(wheel), box.vendor), "",
       "none of the expected identities matched"},
      {"legacy statement without a signature", "", testing::InTotoStatementJson(fileName, "00"),
       "provenance file does not contain a valid signature bundle"},
      {"nothing published", "", "", "neither bundle.json nor provenance files found (both returned 404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.bundle, c.legacy);
    // A refused proof is a normal outcome: the exit code stays 0, the report shows coverage 0, and
    // the reason appears only in the verbose lines.
    ASSERT_EQ(out.exitCode, 0) << out.err;
    auto report = jsonReport(out);
    EXPECT_EQ(report["artifactVerificationCoverage"], 0.0);
    EXPECT_EQ(report["details"], "No verification detected in Python wheel\nPython package: requests==2.31.0");
    EXPECT_THAT(out.err, HasSubstr(c.reason));
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  }
  // Nothing is expected to listen on this loopback port, so the fetch itself fails, which is a
  // different message from two 404 answers. Without -o json the verbose lines are looked for on
  // standard output.
  auto verbose = testing::RunTessary(box.dir, {"-v", "--token", "t", "--ecosystems-url", "http://127.0.0.1:9", wheel});
  EXPECT_THAT(verbose.out, HasSubstr("Python signature verification error: failed to fetch Python provenance files: "));
}

// Provenance larger than the download limit, at either location, ends the
// run with the limit's error rather than leaving the wheel unverified.
TEST_F(WheelEndToEnd, ProvenancePastTheDownloadLimitEndsTheRun) {
  const std::string bundle = bundleFor(testing::ReadFile(wheel), python);
  // One byte less than the bundle is the largest limit that still has to stop it.
  const std::string limit = std::to_string(bundle.size() - 1);
  // The bundle is served first at the current location and then only at the legacy one, so the
  // limit is shown to hold for both downloads.
  for (const auto& [current, legacy] : {std::pair{bundle, std::string()}, std::pair{std::string(), bundle}}) {
    auto out = run(current, legacy, {"--max-download-bytes", limit});
    // Unlike a refused proof, this gives exit code 1 and no report at all, as the check on
    // standard output below confirms.
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    EXPECT_THAT(out.err, HasSubstr("download limit exceeded: the artifact holds more than " + limit + " bytes"));
    EXPECT_THAT(out.out, Not(HasSubstr("artifactVerificationCoverage")));
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  }
}

// Directories and ZIPs need no credentials: their wheels are nested results,
// proved by signature files beside them or left unverified.
TEST_F(WheelEndToEnd, WheelsInsideDirectoriesAndArchives) {
  std::string dir = box.dir.path() + "/wheels";
  fs::create_directories(dir);
  std::string signedWheel = testing::BuildWheel(dir, {"six", "1.16.0", "", ""});
  box.signDetached(signedWheel, python);  // a wheel is signed by the Python publishing identity
  testing::BuildWheel(dir, {"idna", "3.4", "", ""});
  auto out = testing::RunTessary(box.dir, {"-o", "json", "-d", dir});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  auto nested = jsonReport(out)["nestedResults"];
  ASSERT_EQ(nested.size(), 2u) << out.out;
  EXPECT_EQ(nested[0]["path"], dir + "/idna-3.4-py3-none-any.whl");
  EXPECT_EQ(nested[0]["verificationCoverage"], 0.0);
  EXPECT_EQ(nested[0]["coordinates"], "idna==3.4");
  EXPECT_EQ(nested[1]["verificationCoverage"], 100.0);

  std::string zip = box.dir.path() + "/bundle.zip";
  testing::RunPython("import sys, zipfile, os\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                     "    for w in sys.argv[2:]: z.write(w, 'deps/' + os.path.basename(w))",
                     {zip, signedWheel, dir + "/idna-3.4-py3-none-any.whl"});
  auto zipped = testing::RunTessary(box.dir, {"-o", "json", "-d", zip});
  ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
  auto inZip = jsonReport(zipped)["nestedResults"];
  ASSERT_EQ(inZip.size(), 2u) << zipped.out;
  EXPECT_EQ(inZip[0]["coordinates"], "six==1.16.0");
  EXPECT_EQ(inZip[1]["coordinates"], "idna==3.4");
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Installs small generated wheels with the real pip and runs the binary on the result. The
// packages differ only in whether they carry an SBOM that proves their origin, so each expected
// percentage is the share of such wheels.
class EnvironmentEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp returns at once and also keeps the test body from running, so the missing
    // pip does not show as a failure.
    if (!testing::PipAvailable()) GTEST_SKIP() << "python3 -m pip is not available";
    fs::create_directories(dir.path() + "/wheels");
  }
  std::vector<std::string> wheels(int unverified, int verified) {
    std::vector<std::string> out;
    for (int i = 0; i < unverified; ++i)
      out.push_back(testing::BuildWheel(dir.path() + "/wheels", {"plain" + std::to_string(10 + i), "1.0", "", ""}));
    for (int i = 0; i < verified; ++i)
      out.push_back(testing::BuildWheel(
          dir.path() + "/wheels",
          {"rebuilt" + std::to_string(i), "2.0", testing::SpdxJson({"Tool: orvane-rebuilder"}, "rebuilt"), ""}));
    return out;
  }
  testing::TestDir dir;
};

TEST_F(EnvironmentEndToEnd, VenvCoverageAndSummary) {
  std::string venv = dir.path() + "/venv";
  testing::MakeVenv(venv);
  testing::PipInstallIntoVenv(venv, wheels(15, 2));
  auto out = testing::RunTessary(dir, {venv});
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_THAT(out.out, HasSubstr("Python Package Verification Summary"));
  // Of 17 packages 2 are verified: 2/17 is 11.76%, printed as 11.8, and the remaining 15/17 is
  // 88.24%, printed as 88.2.
  EXPECT_THAT(out.out, HasSubstr("✅ Verified (11.8% - 2/17 packages):\n  📋 Per-Package SBOMs (2 packages):\n"
                                 "    • rebuilt0 2.0 → Version: 2.0 (verified via per-package SBOM - built from source by Orvane)\n"));
  EXPECT_THAT(out.out, HasSubstr("❌ Unverified (88.2% - 15/17 packages):\n  • plain10 1.0 (not found in SBOM database)\n"));
  // The list stops after ten names, plain10 to plain19, and folds the other 15 - 10 = 5 into one
  // line. This is why plain20 must not appear.
  EXPECT_THAT(out.out, HasSubstr("  • plain19 1.0 (not found in SBOM database)\n  ... and 5 more packages (not found in SBOM database)\n"));
  EXPECT_THAT(out.out, Not(HasSubstr("plain20")));
  EXPECT_THAT(out.out, HasSubstr("Artifact: " + venv + "\nVerification Coverage: "));

  auto json = testing::RunTessary(dir, {"-o", "json", "-d", venv});
  auto report = jsonReport(json);
  // The limit of ten applies to the printed summary only; the report lists every package.
  EXPECT_EQ(report["nestedResults"].size(), 17u) << json.out;
  EXPECT_EQ(report["details"], "Python packages: 2 of 17 packages verified via per-package SBOMs (11.8%)");
  // With JSON output the summary is expected on standard error, where it cannot mix with the
  // report.
  EXPECT_THAT(json.err, HasSubstr("Python Package Verification Summary"));
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

// A bare site-packages directory made by pip --target, whose environment SBOM
// is a named pipe: it is never opened, and the packages are still listed.
TEST_F(EnvironmentEndToEnd, SitePackagesWithAPipeForItsSBOM) {
  std::string target = dir.path() + "/target";
  testing::PipInstallTarget(wheels(2, 1), target);
  auto out = testing::RunTessary(dir, {"-o", "json", "-d", target});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  // One rebuilt wheel among three gives 33.3%. This run, made before the pipe exists, shows that
  // the directory is recognised by itself.
  EXPECT_EQ(jsonReport(out)["details"], "Python packages: 1 of 3 packages verified via per-package SBOMs (33.3%)");

  // Opening a named pipe for reading normally blocks until a writer appears, and none does here,
  // so code that opened it would hang.
  ASSERT_EQ(::mkfifo((target + "/sbom.json").c_str(), 0600), 0);
  testing::RunOptions quick;
  // Bounds the run, so that a hang ends as a failed test after half a minute.
  quick.timeoutSeconds = 30;
  auto piped = testing::RunTessary(dir, {"-o", "json", "-d", target}, quick);
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  auto report = jsonReport(piped);
  EXPECT_THAT(report["details"].get<std::string>(), HasSubstr("(SBOM parsing failed: failed to read SBOM file: "));
  EXPECT_THAT(report["details"].get<std::string>(), HasSubstr("not a regular file"));
  // The SBOM that could not be read costs only its own information: the three installed packages
  // are still reported.
  EXPECT_EQ(report["nestedResults"].size(), 3u);
}

// A venv packed by zipfile (links left out) and by the real tar (links kept),
// beside a wheel: the venv is one nested result judged package by package,
// with its summary printed, and the wheel another.
TEST_F(EnvironmentEndToEnd, VenvInsideZipAndTarball) {
  std::string app = dir.path() + "/app";
  testing::MakeVenv(app + "/venv");
  testing::PipInstallIntoVenv(app + "/venv", wheels(2, 1));
  testing::BuildWheel(app, {"idna", "3.4", "", ""});
  std::string zip = dir.path() + "/app.zip", tgz = dir.path() + "/app.tar.gz";
  // The walk does not descend into linked directories and the islink test drops linked files, so
  // the ZIP holds no links at all, while tar stores them as links. Both archives keep paths that
  // begin with app/. With check=True a failing tar raises an error in the script.
  testing::RunPython("import os, subprocess, sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                     "    for root, _, files in os.walk(sys.argv[3]):\n"
                     "        for f in files:\n"
                     "            p = os.path.join(root, f)\n"
                     "            if not os.path.islink(p): z.write(p, os.path.relpath(p, os.path.dirname(sys.argv[3])))\n"
                     "subprocess.run(['tar', 'czf', sys.argv[2], '-C', os.path.dirname(sys.argv[3]), 'app'], check=True)",
                     {zip, tgz, app});
  for (const auto& archive : {zip, tgz}) {
    SCOPED_TRACE(archive);
    auto out = testing::RunTessary(dir, {"-o", "json", "-d", archive});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    auto nested = jsonReport(out)["nestedResults"];
    // Two results, not four: the three installed packages belong to the venv's own nested result,
    // checked below, and are not listed beside the idna wheel.
    ASSERT_EQ(nested.size(), 2u) << out.out;
    EXPECT_EQ(nested[0]["coordinates"], "idna==3.4");
    // The same 1 of 3 is expected from both archives, so links that are missing or kept must not
    // change the count.
    EXPECT_EQ(nested[1]["details"], "Python packages: 1 of 3 packages verified via per-package SBOMs (33.3%)");
    EXPECT_EQ(nested[1]["nestedResults"].size(), 3u);
    EXPECT_THAT(out.err, HasSubstr("Python Package Verification Summary"));
  }
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

}  // namespace
}  // namespace tessary::analyzer
