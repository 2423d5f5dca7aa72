// The SARIF and CycloneDX reports and the package URLs through the real
// binary, checked by the real validators of those formats (installed from npm
// by scripts/install-validators, run offline): a WAR with a proved, an
// unproved, a mismatching and a badly signed JAR, a Python environment, an
// image tarball and all of them at once; the same input gives the same bytes;
// and each validator rejects a broken copy, so the check can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../archives/builders.h"
#include "support/fake_orvcli.h"
#include "support/python_env.h"
#include "support/signing.h"
#include "support/vendor_repository.h"

namespace tessary::formatter {
namespace {

namespace fs = std::filesystem;
using archivetest::ZipBuilder;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RunOutput;
using testing::VendorRepository;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Where scripts/install-validators put the validators, when it did.
std::string validators() {
  std::string dir = env("TESSARY_VALIDATORS");
  if (dir.empty()) {
    std::string cache = env("XDG_CACHE_HOME");
    dir = (cache.empty() ? env("HOME") + "/.cache" : cache) + "/tessary/validators";
  }
  return fs::exists(dir + "/.installed") ? dir : "";
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A JAR with the coordinates org.example:<artifact>:1.0.
std::string jarBytes(const std::string& artifact, const std::string& code = "code") {
  return ZipBuilder()
      .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n")
      .add("META-INF/maven/org.example/" + artifact + "/pom.properties",
           "groupId=org.example\nartifactId=" + artifact + "\nversion=1.0\n")
      .add("org/example/" + artifact + ".class", code)
      .build();
}

class Interchange : public ::testing::Test {
protected:
  void SetUp() override {
    modules_ = validators();
    if (modules_.empty()) {
      if (env("TESSARY_REQUIRE_VALIDATORS") == "1" || env("CI") == "true")
        FAIL() << "the report validators are not installed: scripts/install-validators failed or was not run";
      GTEST_SKIP() << "the report validators are not installed: run scripts/install-validators (scripts/test does)";
    }
    testing::WriteFakeOrvcli(box.dir);
  }

  // What the validator says of `file`; status 0 when it is valid.
  RunOutput check(const std::string& kind, const std::string& file) const {
    std::string out = box.dir.path() + "/check.out";
    std::string cmd = "node '" TESSARY_SOURCE_DIR "/test/formatter/check-interchange.js' '" + modules_ + "' " + kind +
                      " '" + file + "' >'" + out + "' 2>&1";
    int status = std::system(cmd.c_str());
    return {testing::ReadFile(out), "", WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  void expectValid(const std::string& kind, const std::string& file) const {
    RunOutput r = check(kind, file);
    EXPECT_EQ(r.exitCode, 0) << kind << " " << file << ":\n" << r.out;
  }

  void expectRejected(const std::string& kind, const std::string& file, const std::string& why) const {
    RunOutput r = check(kind, file);
    EXPECT_EQ(r.exitCode, 1) << kind << " accepted a broken copy (" << why << "):\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("INVALID")) << why;
  }

  struct Reports {
    json sarif, cyclonedx, detailed;
    std::string sarifPath, cyclonedxPath, jsonPath, sarifBytes, cyclonedxBytes;
  };

  // The SARIF, CycloneDX and detailed JSON reports of one run, each file
  // validated.
  Reports analyse(const std::vector<std::string>& inputs, const std::string& tag,
                  const std::map<std::string, std::string>& extraEnv = {}, const std::string& vendorURL = "") const {
    Reports r;
    r.sarifPath = box.dir.path() + "/" + tag + ".sarif";
    r.cyclonedxPath = box.dir.path() + "/" + tag + ".cdx.json";
    r.jsonPath = box.dir.path() + "/" + tag + ".json";
    std::vector<std::string> args = {"--ecosystems-url", vendorURL.empty() ? repo.url() : vendorURL, "-q", "-d", "-o", "sarif=" + r.sarifPath,
                                     "-o", "cyclonedx=" + r.cyclonedxPath, "-o", "json=" + r.jsonPath};
    args.insert(args.end(), inputs.begin(), inputs.end());
    testing::RunOptions opts;
    opts.env = {{"DOCKER_HOST", "unix://" + box.dir.path() + "/no-docker.sock"},
                {"DOCKER_CONFIG", box.dir.path() + "/docker"}};
    opts.unset = {"SOURCE_DATE_EPOCH"};
    for (const auto& [k, v] : extraEnv) opts.env[k] = v;
    RunOutput run = testing::RunTessary(box.dir, args, opts);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    r.sarifBytes = testing::ReadFile(r.sarifPath);
    r.cyclonedxBytes = testing::ReadFile(r.cyclonedxPath);
    r.sarif = json::parse(r.sarifBytes, nullptr, false);
    r.cyclonedx = json::parse(r.cyclonedxBytes, nullptr, false);
    r.detailed = json::parse(testing::ReadFile(r.jsonPath), nullptr, false);
    // Nothing of the analysis' temporary copies: they differ from run to run.
    EXPECT_THAT(r.sarifBytes, ::testing::Not(HasSubstr(box.dir.tmp())));
    EXPECT_THAT(r.cyclonedxBytes, ::testing::Not(HasSubstr(box.dir.tmp())));
    expectValid("sarif", r.sarifPath);
    expectValid("cyclonedx", r.cyclonedxPath);
    for (const auto& file : {r.sarifPath, r.cyclonedxPath, r.jsonPath}) expectValid("purls", file);
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
    return r;
  }

  // A WAR holding a JAR proved by its signature, one the vendor never
  // published, one whose bytes differ from the vendor's copy, and one whose
  // signature is over other bytes.
  std::string war() const {
    std::string proved = box.artifact("proved-1.0.jar", jarBytes("proved"));
    box.signDetached(proved, box.vendor);
    std::string tampered = box.artifact("tampered-1.0.jar", jarBytes("tampered"));
    box.signDetached(tampered, box.vendor);
    std::string copy = jarBytes("mismatch");
    copy[copy.size() / 2] ^= 1;
    repo.serve(VendorRepository::MavenPath("org.example", "mismatch", "1.0", "mismatch-1.0.jar"), copy);
    return ZipBuilder()
        .add("WEB-INF/web.xml", "<web-app/>")
        .add("WEB-INF/lib/proved-1.0.jar.ovn.sig", testing::ReadFile(proved + ".ovn.sig"))
        .add("WEB-INF/lib/proved-1.0.jar.ovn.crt", testing::ReadFile(proved + ".ovn.crt"))
        .add("WEB-INF/lib/proved-1.0.jar", testing::ReadFile(proved))
        .add("WEB-INF/lib/unproved-1.0.jar", jarBytes("unproved"))
        .add("WEB-INF/lib/mismatch-1.0.jar", jarBytes("mismatch"))
        .add("WEB-INF/lib/tampered-1.0.jar.ovn.sig", testing::ReadFile(tampered + ".ovn.sig"))
        .add("WEB-INF/lib/tampered-1.0.jar.ovn.crt", testing::ReadFile(tampered + ".ovn.crt"))
        .add("WEB-INF/lib/tampered-1.0.jar", jarBytes("tampered", "changed after signing"))
        .write(box.dir.path() + "/shop.war");
  }

  // A site-packages directory: one package proved by its SBOM, one not.
  std::string sitePackages() const {
    std::string sp = box.dir.path() + "/env/site-packages";
    for (auto [name, proved] : {std::pair{"Good_Pkg", true}, std::pair{"other", false}}) {
      std::string info = sp + "/" + std::string(name) + "-1.0.dist-info";
      writeFile(info + "/METADATA", "Name: " + std::string(name) + "\nVersion: 1.0\n");
      writeFile(info + "/sboms/sbom.spdx.json",
                testing::SpdxJson({proved ? "Tool: orvane-rebuilder" : "Tool: other"}, name));
    }
    return sp;
  }

  // An image tarball with a JAR in its one layer.
  std::string image() const {
    std::string layer = box.dir.path() + "/layer";
    writeFile(layer + "/opt/app/lib/unproved-1.0.jar", jarBytes("unproved"));
    std::string out = box.dir.path() + "/image.tar";
    std::string cmd = "'" TESSARY_SOURCE_DIR "/test/image/make-image' '" + out + "' '" + layer + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return "docker-archive:" + out;
  }

  static const json* resultAt(const json& sarif, const std::string& location) {
    for (const auto& r : sarif["runs"][0]["results"])
      if (r["properties"]["location"] == location) return &r;
    return nullptr;
  }

  static const json* componentAt(const json& list, const std::string& ref) {
    for (const auto& c : list) {
      if (c["bom-ref"] == ref) return &c;
      if (c.contains("components"))
        if (const json* found = componentAt(c["components"], ref)) return found;
    }
    return nullptr;
  }

  static std::string propertyOf(const json& component, const std::string& name) {
    for (const auto& p : component["properties"])
      if (p["name"] == name) return p["value"];
    return "";
  }

  std::string writeBroken(const std::string& name, const json& doc) const {
    std::string path = box.dir.path() + "/" + name;
    std::ofstream(path) << doc.dump(2);
    return path;
  }

  testing::SigningSandbox box;
  mutable VendorRepository repo{"identity-123", "pull-token-secret"};
  std::string modules_;
};

TEST_F(Interchange, AWarGivesOneFindingPerJarNotProved) {
  std::string input = war();
  Reports r = analyse({input}, "war");
  ASSERT_TRUE(r.sarif.is_object() && r.cyclonedx.is_object()) << r.sarifBytes << r.cyclonedxBytes;

  const json& run = r.sarif["runs"][0];
  EXPECT_EQ(run["tool"]["driver"]["name"], "tessary");
  EXPECT_EQ(run["tool"]["driver"]["rules"].size(), 4u);
  EXPECT_FALSE(run.contains("invocations"));  // no time stamp unless asked
  const std::string lib = input + "!/WEB-INF/lib/";
  EXPECT_EQ(resultAt(r.sarif, lib + "proved-1.0.jar"), nullptr) << r.sarifBytes;
  struct Want {
    const char* jar;
    const char* rule;
    const char* level;
  } wants[] = {
      {"unproved-1.0.jar", "not-verified", "note"},
      {"mismatch-1.0.jar", "checksum-mismatch", "error"},
      {"tampered-1.0.jar", "signature-failed", "error"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.jar);
    const json* found = resultAt(r.sarif, lib + w.jar);
    ASSERT_NE(found, nullptr) << r.sarifBytes;
    EXPECT_EQ((*found)["ruleId"], w.rule) << found->dump(1);
    EXPECT_EQ((*found)["level"], w.level);
    // The dashboard links to the WAR; the JAR's place is the logical location.
    EXPECT_EQ((*found)["locations"][0]["physicalLocation"]["artifactLocation"]["uri"], "file://" + input);
    EXPECT_EQ((*found)["locations"][0]["logicalLocations"][0]["fullyQualifiedName"], lib + w.jar);
    EXPECT_EQ((*found)["properties"]["coverage"], 0);
    std::string artifact = std::string(w.jar).substr(0, std::string(w.jar).find('-'));
    EXPECT_EQ((*found)["properties"]["purl"], "pkg:maven/org.example/" + artifact + "@1.0");
    EXPECT_FALSE((*found)["properties"]["evidence"].empty());
  }
  // The WAR itself is an artifact nothing proved.
  ASSERT_NE(resultAt(r.sarif, input), nullptr) << r.sarifBytes;
  EXPECT_EQ(run["properties"]["coverage"], r.detailed["overallVerificationCoverage"]) << r.sarifBytes;

  // The BOM: the WAR as its subject, each JAR inside with the verdict.
  const json& subject = r.cyclonedx["metadata"]["component"];
  EXPECT_EQ(subject["type"], "application");
  EXPECT_EQ(subject["name"], "shop.war");
  const json* proved = componentAt(r.cyclonedx["components"], lib + "proved-1.0.jar");
  ASSERT_NE(proved, nullptr) << r.cyclonedxBytes;
  // Proved by its signature before its coordinates were read: no purl.
  EXPECT_EQ((*proved)["name"], "proved-1.0.jar");
  EXPECT_EQ((*proved)["type"], "library");
  EXPECT_EQ(propertyOf(*proved, "tessary:verified"), "true");
  EXPECT_EQ(propertyOf(*proved, "tessary:coverage"), "100");
  EXPECT_EQ(propertyOf(*proved, "tessary:method"), "signature verification");
  EXPECT_THAT(propertyOf(*proved, "tessary:evidence"), HasSubstr("signature (local)"));
  const json* mismatch = componentAt(r.cyclonedx["components"], lib + "mismatch-1.0.jar");
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ((*mismatch)["purl"], "pkg:maven/org.example/mismatch@1.0");
  EXPECT_EQ((*mismatch)["group"], "org.example");
  EXPECT_EQ((*mismatch)["name"], "mismatch");
  EXPECT_EQ(propertyOf(*mismatch, "tessary:verified"), "false");
  // Its digest was worked out to compare it with the vendor's copy; the
  // signed JAR's never was.
  ASSERT_TRUE(mismatch->contains("hashes")) << mismatch->dump(1);
  EXPECT_EQ((*mismatch)["hashes"][0]["alg"], "SHA-256");
  EXPECT_THAT((*mismatch)["hashes"][0]["content"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_FALSE(proved->contains("hashes"));
  EXPECT_THAT(r.cyclonedx["serialNumber"].get<std::string>(), ::testing::StartsWith("urn:uuid:"));
  EXPECT_FALSE(r.cyclonedx["metadata"].contains("timestamp"));

  // The same input, the same bytes; a time stamp only when asked for.
  Reports again = analyse({input}, "war-again");
  EXPECT_EQ(again.sarifBytes, r.sarifBytes);
  EXPECT_EQ(again.cyclonedxBytes, r.cyclonedxBytes);
  Reports stamped = analyse({input}, "war-stamped", {{"SOURCE_DATE_EPOCH", "1767225600"}});
  EXPECT_EQ(stamped.sarif["runs"][0]["invocations"][0]["endTimeUtc"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(stamped.cyclonedx["metadata"]["timestamp"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(stamped.sarif["runs"][0]["results"], r.sarif["runs"][0]["results"]);

  // A vendor that cannot be reached leaves the WAR unchecked: a warning.
  Reports away = analyse({input}, "war-away", {}, "http://127.0.0.1:1");
  const json* war = resultAt(away.sarif, input);
  ASSERT_NE(war, nullptr) << away.sarifBytes;
  EXPECT_EQ((*war)["ruleId"], "vendor-unreachable");
  EXPECT_EQ((*war)["level"], "warning");
  EXPECT_EQ((*war)["properties"]["errors"][0]["type"], "network");
}

TEST_F(Interchange, AnEnvironmentAnImageAndSeveralPaths) {
  std::string sp = sitePackages();
  Reports env = analyse({sp}, "env");
  const json* other = resultAt(env.sarif, sp + " (other==1.0)");
  ASSERT_NE(other, nullptr) << env.sarifBytes;
  EXPECT_EQ((*other)["properties"]["purl"], "pkg:pypi/other@1.0");
  EXPECT_EQ((*other)["locations"][0]["physicalLocation"]["artifactLocation"]["uri"], "file://" + sp);
  EXPECT_EQ(env.sarif["runs"][0]["results"].size(), 1u) << env.sarifBytes;  // the proved package has none
  EXPECT_EQ(env.sarif["runs"][0]["properties"]["coverage"], 50);
  const json* good = componentAt(env.cyclonedx["components"], sp + " (Good_Pkg==1.0)");
  ASSERT_NE(good, nullptr) << env.cyclonedxBytes;
  EXPECT_EQ((*good)["purl"], "pkg:pypi/good-pkg@1.0");
  EXPECT_EQ(propertyOf(*good, "tessary:verified"), "true");
  EXPECT_EQ(propertyOf(env.cyclonedx["metadata"], "tessary:coverage"), "50");

  std::string img = image();
  Reports image = analyse({img}, "image");
  EXPECT_EQ(image.cyclonedx["metadata"]["component"]["type"], "container");
  EXPECT_THAT(image.cyclonedx["metadata"]["component"]["version"].get<std::string>(), ::testing::StartsWith("sha256:"));
  const json* jar = resultAt(image.sarif, img + "!/layer-0/opt/app/lib/unproved-1.0.jar");
  ASSERT_NE(jar, nullptr) << image.sarifBytes;
  EXPECT_EQ((*jar)["locations"][0]["physicalLocation"]["artifactLocation"]["uri"],
            "file://" + img.substr(std::string("docker-archive:").size()));

  // Several paths: one run with every result, one BOM whose subject is the set.
  std::string w = war();
  Reports all = analyse({w, sp, img}, "all");
  EXPECT_EQ(all.sarif["runs"].size(), 1u);
  EXPECT_NE(resultAt(all.sarif, sp + " (other==1.0)"), nullptr);
  EXPECT_NE(resultAt(all.sarif, img + "!/layer-0/opt/app/lib/unproved-1.0.jar"), nullptr);
  EXPECT_NE(resultAt(all.sarif, w + "!/WEB-INF/lib/mismatch-1.0.jar"), nullptr);
  EXPECT_EQ(all.sarif["runs"][0]["properties"]["artifacts"].size(), 3u);
  EXPECT_EQ(all.sarif["runs"][0]["properties"]["coverage"], all.detailed["artifactVerificationCoverage"]);
  EXPECT_EQ(all.cyclonedx["metadata"]["component"]["bom-ref"], "tessary:analysis");
  ASSERT_EQ(all.cyclonedx["components"].size(), 3u);
  EXPECT_EQ(all.cyclonedx["components"][0]["bom-ref"], w);
  EXPECT_NE(componentAt(all.cyclonedx["components"], w + "!/WEB-INF/lib/proved-1.0.jar"), nullptr);
}

// The golden reports of the formatter tests are valid too, and so are the
// package URLs of the golden JSON and YAML-shaped records.
TEST_F(Interchange, GoldenReportsAreValid) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(TESSARY_SOURCE_DIR "/test/formatter/golden")) {
    std::string name = entry.path().filename();
    std::string file = entry.path();
    if (entry.path().extension() == ".sarif") expectValid("sarif", file);
    else if (name.rfind("cyclonedx_", 0) == 0) expectValid("cyclonedx", file);
    else if (entry.path().extension() != ".json") continue;
    expectValid("purls", file);
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

// Each validator fails on a copy broken the way a writer could break it.
TEST_F(Interchange, EachValidatorRejectsABrokenCopy) {
  Reports r = analyse({sitePackages()}, "valid");
  json noName = r.sarif;
  noName["runs"][0]["tool"]["driver"].erase("name");
  expectRejected("sarif", writeBroken("no-name.sarif", noName), "a driver without a name");
  json badLevel = r.sarif;
  badLevel["runs"][0]["results"][0]["level"] = "fatal";
  expectRejected("sarif", writeBroken("bad-level.sarif", badLevel), "a level SARIF does not have");

  json badType = r.cyclonedx;
  badType["components"][0]["type"] = "gadget";
  expectRejected("cyclonedx", writeBroken("bad-type.cdx.json", badType), "a component type CycloneDX does not have");
  json badSerial = r.cyclonedx;
  badSerial["serialNumber"] = "urn:uuid:not-a-uuid";
  expectRejected("cyclonedx", writeBroken("bad-serial.cdx.json", badSerial), "a serial number that is no UUID");

  json otherVersion = r.cyclonedx;
  otherVersion["components"][0]["purl"] = "pkg:pypi/good-pkg@2.0";
  expectRejected("purls", writeBroken("other-version.cdx.json", otherVersion), "a purl of another version");
  json notCanonical = r.sarif;
  notCanonical["runs"][0]["results"][0]["properties"]["purl"] = "pkg:PYPI/other@1.0";
  expectRejected("purls", writeBroken("not-canonical.sarif", notCanonical), "a purl not in canonical form");
}

}  // namespace
}  // namespace tessary::formatter
