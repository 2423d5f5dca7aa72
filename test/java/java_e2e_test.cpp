// The Java ladder through the real binary, against a loopback stand-in of
// the vendor's repository: signatures beside the archive or on the vendor's
// side, a checksum match or mismatch with the vendor's copy, and every way the
// vendor can fail to answer, each ending in the ZIP analysis with the
// coordinates recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "../archives/builders.h"
#include "support/fake_orvcli.h"
#include "support/signing.h"
#include "support/vendor_repository.h"

namespace tessary::java {
namespace {

using archivetest::ZipBuilder;
using testing::RunOutput;
using testing::VendorRepository;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

const char* kMavenLine = "Maven artifact: org.example:lib:1.0";

std::string LibJarBytes() {
  return ZipBuilder()
      .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n")
      .add("META-INF/maven/org.example/lib/pom.properties", "#Generated\ngroupId=org.example\nartifactId=lib\nversion=1.0\n")
      .add("org/example/Lib.class", std::string("\xca\xfe\xba\xbe", 4) + "code")
      .build();
}

class JavaEndToEnd : public ::testing::Test {
protected:
  testing::SigningSandbox box;
  VendorRepository repo{"identity-123", "pull-token-secret"};
  std::string jar;

  void SetUp() override {
    testing::WriteFakeOrvcli(box.dir);
    jar = box.artifact("lib-1.0.jar", LibJarBytes());
  }

  static std::string path(const std::string& file) { return VendorRepository::MavenPath("org.example", "lib", "1.0", file); }
  static std::vector<std::string> signaturePaths() {
    return {path("lib-1.0.jar.ovn.sig"), path("lib-1.0.jar.ovn.crt"), path("lib-1.0.jar.ovn.bundle")};
  }

  RunOutput run(std::vector<std::string> args, const std::string& url = "") {
    args.insert(args.begin(), {"--ecosystems-url", url.empty() ? repo.url() : url});
    return testing::RunTessary(box.dir, args);
  }

  static nlohmann::json json(const RunOutput& r) {
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    return doc;
  }

  // The JAR inside a ZIP, so that the report shows the JAR's whole record.
  nlohmann::json nestedRecord() {
    std::string zip = ZipBuilder().add("lib-1.0.jar", testing::ReadFile(jar)).write(box.dir.path() + "/holder.zip");
    auto r = run({"-o", "json", "-d", zip});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto doc = json(r);
    EXPECT_EQ(doc["nestedResults"].size(), 1u) << r.out;
    return doc["nestedResults"][0];
  }

  void expectCleanRun() {
    EXPECT_EQ(repo.unauthorized(), 0);
    EXPECT_THAT(box.dir.leftovers(), IsEmpty());
  }
};

TEST_F(JavaEndToEnd, LocalSignaturePair) {
  box.signDetached(jar, box.vendor);
  auto r = run({jar});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Verification Coverage: 100.00%"));
  EXPECT_THAT(repo.targets(), IsEmpty());  // proved before the vendor is asked
  expectCleanRun();
}

// Inside a WAR the JAR is analysed as soon as it is written; its signature
// pair, stored after it, must be beside it by then.
TEST_F(JavaEndToEnd, SignaturePairStoredAfterTheJarInAWar) {
  box.signDetached(jar, box.vendor);
  std::string war = ZipBuilder()
                        .add("WEB-INF/lib/lib-1.0.jar", testing::ReadFile(jar))
                        .add("WEB-INF/classes/App.class", "code")
                        .add("WEB-INF/lib/lib-1.0.jar.ovn.sig", testing::ReadFile(jar + ".ovn.sig"))
                        .add("WEB-INF/lib/lib-1.0.jar.ovn.crt", testing::ReadFile(jar + ".ovn.crt"))
                        .write(box.dir.path() + "/app.war");
  auto r = run({"-o", "json", "-d", war});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto doc = json(r);
  ASSERT_EQ(doc["nestedResults"].size(), 1u) << r.out;
  EXPECT_EQ(doc["nestedResults"][0]["verificationCoverage"], 100) << r.out;
  EXPECT_EQ(doc["nestedResults"][0]["verificationMethods"][0]["Location"], "local") << r.out;
  expectCleanRun();
}

// A JAR inside a tar.gz is asked of the vendor under its own name, never
// the name of its temporary copy, and proved by the bundle published for it.
TEST_F(JavaEndToEnd, AJarInATarIsLookedUpUnderItsOwnName) {
  repo.serve(path("lib-1.0.jar.ovn.bundle"), testing::CosignV1BundleJson(box.pki.sign(box.vendor, jar), box.vendor.certPem));
  std::string tgz = box.dir.path() + "/bundle.tar.gz";
  archivetest::WriteBytes(tgz, archivetest::Gzip(archivetest::TarBuilder().add("lib/lib-1.0.jar", testing::ReadFile(jar)).build()));
  auto r = run({"-o", "json", "-d", tgz});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto doc = json(r);
  ASSERT_EQ(doc["nestedResults"].size(), 1u) << r.out;
  EXPECT_EQ(doc["nestedResults"][0]["verificationCoverage"], 100) << r.out;
  EXPECT_THAT(repo.targets(), UnorderedElementsAreArray(signaturePaths()));
  expectCleanRun();
}

TEST_F(JavaEndToEnd, RemoteBundleProvesTheJar) {
  repo.serve(path("lib-1.0.jar.ovn.bundle"), testing::CosignV1BundleJson(box.pki.sign(box.vendor, jar), box.vendor.certPem));
  auto r = run({jar});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Verification Coverage: 100.00%"));
  // Exactly these requests, byte for byte, all with the pull token orvcli issued.
  EXPECT_THAT(repo.targets(), UnorderedElementsAreArray(signaturePaths()));

  auto n = nestedRecord();
  EXPECT_EQ(n["verificationCoverage"], 100);
  EXPECT_EQ(n["details"], std::string("Fully verified by Orvane (signature verified)\n") + kMavenLine);
  EXPECT_EQ(n["verificationMethod"], "signature verification");
  ASSERT_EQ(n["verificationMethods"].size(), 1u) << n;
  EXPECT_EQ(n["verificationMethods"][0]["Location"], "remote");
  EXPECT_EQ(n["verificationMethods"][0]["Details"], "Java artifact signature verified");
  EXPECT_FALSE(n.contains("coordinates"));
  expectCleanRun();
}

TEST_F(JavaEndToEnd, RemoteSignatureAndCertificateProveTheJar) {
  // Signed beside the JAR under names the file verifier never looks for, then served.
  box.signDetached(jar, box.vendor, ".served.sig", ".served.crt");
  repo.serve(path("lib-1.0.jar.ovn.sig"), testing::ReadFile(jar + ".served.sig"));
  repo.serve(path("lib-1.0.jar.ovn.crt"), testing::ReadFile(jar + ".served.crt"));
  auto r = run({"-v", jar});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Using remote signature and certificate files\n"));
  EXPECT_THAT(r.out, HasSubstr("Verification Coverage: 100.00%"));
  EXPECT_THAT(repo.targets(), UnorderedElementsAreArray(signaturePaths()));
  expectCleanRun();
}

TEST_F(JavaEndToEnd, ChecksumMatchWithTheVendorsCopy) {
  repo.serve(path("lib-1.0.jar"), testing::ReadFile(jar));
  auto r = run({"-o", "json", jar});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(json(r)["artifactVerificationCoverage"], 100);

  auto n = nestedRecord();
  EXPECT_EQ(n["verificationCoverage"], 100);
  EXPECT_EQ(n["details"], std::string("Verified via SHA256 checksum comparison with Orvane repository\n") + kMavenLine);
  EXPECT_EQ(n["verificationMethod"], "checksum");
  EXPECT_EQ(n["coordinates"], "org.example:lib:1.0");
  ASSERT_EQ(n["verificationMethods"].size(), 1u) << n;
  EXPECT_EQ(n["verificationMethods"][0]["Type"], "checksum");
  EXPECT_EQ(n["verificationMethods"][0]["Details"], "Checksum matched with Orvane repository");
  EXPECT_FALSE(n.contains("verificationErrors"));
  expectCleanRun();
}

// A JAR in an APK package is asked of the vendor under its own name too.
TEST_F(JavaEndToEnd, AJarInAnApkIsLookedUpUnderItsOwnName) {
  repo.serve(path("lib-1.0.jar.ovn.bundle"), testing::CosignV1BundleJson(box.pki.sign(box.vendor, jar), box.vendor.certPem));
  std::string apk = box.dir.path() + "/lib.apk";
  archivetest::WriteBytes(apk, archivetest::BuildApk("pkgname = lib\npkgver = 1.0-r0\n",
                                                     archivetest::TarBuilder().add("usr/share/java/lib-1.0.jar", testing::ReadFile(jar))));
  auto r = run({"-o", "json", "-d", apk});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto doc = json(r);
  ASSERT_EQ(doc["nestedResults"].size(), 1u) << r.out;
  EXPECT_EQ(doc["nestedResults"][0]["verificationCoverage"], 100) << r.out;
  EXPECT_THAT(repo.targets(), UnorderedElementsAreArray(signaturePaths()));
  expectCleanRun();
}

// A downloaded JAR without Maven metadata takes its coordinates from the
// file name its URL gives, the same on every run, and the vendor's copy asked
// under them proves it.
TEST_F(JavaEndToEnd, ADownloadedJarIsNamedByItsURL) {
  const std::string bare = ZipBuilder().add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n").add("a.class", "code").build();
  testing::LoopbackServer files([&](const testing::RecordedRequest& r) {
    return r.path == "/libs/my-tool-2.0.jar" ? testing::Reply::Ok(bare) : testing::Reply::Status(404);
  });
  repo.serve(VendorRepository::MavenPath("org.my", "my-tool", "2.0", "my-tool-2.0.jar"), bare);
  auto r = run({"-o", "json", "-d", "remote:" + files.url() + "/libs/my-tool-2.0.jar"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto doc = json(r);
  EXPECT_EQ(doc["artifactVerificationCoverage"], 100) << r.out;
  EXPECT_THAT(doc["details"].get<std::string>(), HasSubstr("Maven artifact: org.my:my-tool:2.0")) << r.out;
  const std::string own = VendorRepository::MavenPath("org.my", "my-tool", "2.0", "my-tool-2.0.jar");
  ASSERT_FALSE(repo.targets().empty());
  for (const auto& target : repo.targets()) EXPECT_EQ(target.rfind(own, 0), 0u) << target;
  expectCleanRun();
}

TEST_F(JavaEndToEnd, OneByteOffIsAMismatch) {
  std::string copy = testing::ReadFile(jar);
  copy[copy.size() / 2] ^= 1;
  repo.serve(path("lib-1.0.jar"), copy);
  auto r = run({jar});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Verification Coverage: 0.00%"));

  auto doc = json(run({"-o", "json", "-d", jar}));
  EXPECT_EQ(doc["details"], std::string("Checksum mismatch with Orvane repository\n") + kMavenLine);
  expectCleanRun();
}

// A file from the vendor's repository larger than the download limit ends
// the run, top-level or nested, with the limit's own error: it is not one
// more way the JAR went unproved.
TEST_F(JavaEndToEnd, PastTheDownloadLimitTheRunFails) {
  const size_t jarSize = testing::ReadFile(jar).size();
  const std::string limit = std::to_string(jarSize - 1);
  const std::string error = "download limit exceeded: the artifact holds more than " + limit + " bytes (limit " +
                            limit + " bytes; raise it with --max-download-bytes or TESSARY_MAX_DOWNLOAD_BYTES)";
  std::string zip = ZipBuilder().add("lib-1.0.jar", testing::ReadFile(jar)).write(box.dir.path() + "/holder.zip");
  repo.serve(path("lib-1.0.jar"), testing::ReadFile(jar));
  for (const auto& target : {jar, zip}) {
    SCOPED_TRACE(target);
    auto r = run({"--max-download-bytes", limit, target});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(error)) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Coverage"))) << r.out;
    expectCleanRun();
  }
  // A signature file past the limit, the same.
  repo.serve(path("lib-1.0.jar.ovn.bundle"), std::string(4096, '{'));
  auto r = run({"--max-download-bytes", "1K", jar});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("download limit exceeded: the artifact holds more than 1024 bytes")) << r.err;
  expectCleanRun();
  // Within the limit nothing changes.
  ASSERT_LT(jarSize, 8192u);
  auto within = run({"--max-download-bytes", "8K", jar});
  EXPECT_EQ(within.exitCode, 0) << within.err;
  EXPECT_THAT(within.out, HasSubstr("Verification Coverage: 100.00%"));
}

// Signature files are a few kilobytes: one past 1 MiB ends the run with
// the signature limit's error, well before the download limit.
TEST_F(JavaEndToEnd, SignatureFilesPastTheirLimitEndTheRun) {
  const std::string error =
      "signature file limit exceeded: the signature file holds more than 1048576 bytes (limit 1048576 bytes; raise "
      "it with --max-signature-bytes or TESSARY_MAX_SIGNATURE_BYTES)";
  const std::string large(size_t{1} << 20 | 1, 'x');
  for (const auto& file : {"lib-1.0.jar.ovn.sig", "lib-1.0.jar.ovn.crt", "lib-1.0.jar.ovn.bundle"}) {
    SCOPED_TRACE(file);
    for (const auto& other : signaturePaths()) repo.serve(other, "small");
    repo.serve(path(file), large);
    auto r = run({jar});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(error)) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Coverage"))) << r.out;
    expectCleanRun();
  }
  // Raised by the flag or the variable, the file is taken (and found no
  // signature: the JAR stays unproved).
  auto flag = run({"--max-signature-bytes", "2MiB", jar});
  EXPECT_EQ(flag.exitCode, 0) << flag.err;
  EXPECT_THAT(flag.out, HasSubstr("Verification Coverage: 0.00%"));
  testing::RunOptions raised;
  raised.env = {{"TESSARY_MAX_SIGNATURE_BYTES", "2MiB"}};
  auto variable = testing::RunTessary(box.dir, {"--ecosystems-url", repo.url(), jar}, raised);
  EXPECT_EQ(variable.exitCode, 0) << variable.err;
  expectCleanRun();
}

// Whatever keeps the vendor from proving the JAR, the answer is the ZIP
// analysis of its contents with its coordinates, and the failures show only
// in verbose lines.
TEST_F(JavaEndToEnd, UnprovenJarEndsInItsZipAnalysis) {
  struct Case {
    const char* name;
    int artifactStatus;  // 0: not served (404)
    bool unreachable;
    const char* verboseLine;
  } cases[] = {
      {"404", 0, false, "failed to fetch artifact: empty path returned"},
      {"401", 401, false, "received non-OK response: 401"},
      {"403", 403, false, "received non-OK response: 403"},
      {"unreachable", 0, true, "Checksum verification failed: failed to download org.example:lib:1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.artifactStatus) repo.answer(path("lib-1.0.jar"), c.artifactStatus);
    std::string url = c.unreachable ? "http://127.0.0.1:" + std::to_string(testing::RefusingPort()) : repo.url();
    auto before = repo.targets().size();
    auto r = run({"-o", "json", "-d", jar}, url);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto doc = json(r);
    EXPECT_EQ(doc["artifactVerificationCoverage"], 0);
    EXPECT_EQ(doc["details"], std::string("No verified artifacts found in ZIP\n") + kMavenLine);
    EXPECT_THAT(r.err, Not(HasSubstr("failed")));
    if (!c.unreachable) {
      // The signature files, then the copy: once in the ladder and once after
      // it, but for a 404, which a quiet run takes as the answer to both.
      // The signature files go out together, in any order.
      std::vector<std::string> copies{path("lib-1.0.jar")};
      if (c.artifactStatus) copies.push_back(path("lib-1.0.jar"));
      auto all = repo.targets();
      ASSERT_EQ(all.size(), before + 3 + copies.size());
      EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<long>(before), all.begin() + static_cast<long>(before) + 3),
                  UnorderedElementsAreArray(signaturePaths()));
      EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<long>(copies.size()), all.end()), copies);
    }
    auto verbose = run({"-v", jar}, url);
    EXPECT_EQ(verbose.exitCode, 0);
    EXPECT_THAT(verbose.out, HasSubstr(c.verboseLine));
    // A verbose run shows both requests for the copy, as it always did.
    const std::string fetchCopy = "Fetching from URL: " + url + path("lib-1.0.jar") + "\n";
    size_t fetched = 0;
    for (size_t at = 0; (at = verbose.out.find(fetchCopy, at)) != std::string::npos; ++at) ++fetched;
    EXPECT_EQ(fetched, 2u);
    EXPECT_THAT(verbose.out, HasSubstr("Verification Coverage: 0.00%"));
    // Read once, the coordinates are still reported at each of the three steps that ask.
    size_t asked = 0;
    for (size_t at = 0; (at = verbose.out.find("Maven coordinates complete: org.example:lib:1.0\n", at)) != std::string::npos; ++at)
      ++asked;
    EXPECT_EQ(asked, 3u);
  }
  expectCleanRun();
}

TEST_F(JavaEndToEnd, WrongCredentialsAreRefusedAndNothingIsProved) {
  testing::FakeOrvcliOptions other;
  other.token = "someone-elses-token";
  testing::WriteFakeOrvcli(box.dir, other);
  repo.serve(path("lib-1.0.jar"), testing::ReadFile(jar));
  auto r = run({"-v", jar});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("failed to fetch signature file: received non-OK response: 401"));
  EXPECT_THAT(r.out, HasSubstr("Verification Coverage: 0.00%"));
  EXPECT_GT(repo.unauthorized(), 0);
  EXPECT_THAT(r.out, Not(HasSubstr("someone-elses-token")));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());

  // A refusal never passes unnoticed: one line on standard error whatever the
  // flags say, and the artifact's categorised error in the detailed report.
  auto quiet = run({"-q", "-o", "json", "-d", jar});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.out << quiet.err;
  EXPECT_THAT(quiet.err, HasSubstr("Warning: the vendor's repository at " + repo.url() + " refused "));
  EXPECT_THAT(quiet.err, HasSubstr("(HTTP 401): Check the token"));
  EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;
  auto doc = json(quiet);
  EXPECT_EQ(doc["artifactVerificationCoverage"], 0) << quiet.out;
  ASSERT_EQ(doc["verificationErrors"].size(), 1u) << quiet.out;
  EXPECT_EQ(doc["verificationErrors"][0]["Type"], "authentication");
  EXPECT_EQ(doc["verificationErrors"][0]["Path"], jar);

  // An unreachable repository is told the same way, as a network error.
  auto away = run({"-q", "-o", "json", "-d", jar}, "http://127.0.0.1:1");
  EXPECT_THAT(away.err, HasSubstr("Warning: the vendor's repository at http://127.0.0.1:1 could not be reached for "));
  EXPECT_EQ(json(away)["verificationErrors"][0]["Type"], "network") << away.out;
}

// What the vendor did not publish (404) is the normal answer: nothing is said.
TEST_F(JavaEndToEnd, ANotPublishedArtifactIsNoTrouble) {
  auto r = run({"-q", "-o", "json", "-d", jar});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(json(r).contains("verificationErrors")) << r.out;
  expectCleanRun();
}

// Java archives inside every kind of container are analysed, not dropped.
TEST_F(JavaEndToEnd, ContainersCountTheJarsTheyHold) {
  repo.serve(path("lib-1.0.jar"), testing::ReadFile(jar));
  const std::string lib = testing::ReadFile(jar);
  std::string war = ZipBuilder().add("WEB-INF/web.xml", "<web-app/>").add("WEB-INF/lib/lib-1.0.jar", lib).build();
  std::string ear = ZipBuilder().add("META-INF/application.xml", "<application/>").add("web.war", war).build();
  archivetest::TarBuilder tar;
  tar.add("opt/app/lib-1.0.jar", lib);
  box.artifact("tree/lib/lib-1.0.jar", lib);

  struct Case {
    const char* name;
    std::string input;
    int depth;  // levels from the input down to the JAR
  } cases[] = {
      {"ear", box.artifact("app.ear", ear), 2},
      {"war", box.artifact("web.war", war), 1},
      {"tar", box.artifact("layer.tar", tar.build()), 1},
      {"apk", box.artifact("pkg.apk", archivetest::BuildApk("pkgname = x\n", tar)), 1},
      {"directory", box.dir.path() + "/tree", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"-o", "json", "-d", c.input});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto node = json(r);
    for (int level = 0; level < c.depth; ++level) {
      ASSERT_EQ(node["nestedResults"].size(), 1u) << r.out;
      node = node["nestedResults"][0];
    }
    EXPECT_EQ(node["coordinates"], "org.example:lib:1.0") << r.out;
    EXPECT_EQ(node["verificationCoverage"], 100);
  }
  expectCleanRun();
}

// A JAR downloaded from a Maven repository: its coordinates come from the
// URL, and the vendor's copy is asked for under the JAR's own name although
// the download's file has no extension.
TEST_F(JavaEndToEnd, DownloadedJarUsesItsURLPath) {
  testing::LoopbackServer mirror([&](const testing::RecordedRequest&) { return testing::Reply::Ok(LibJarBytes()); });
  repo.serve(path("lib-1.0.jar"), LibJarBytes());
  auto r = run({"-o", "json", "remote:" + mirror.url() + "/maven2/org/example/lib/1.0/lib-1.0.jar"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(json(r)["artifactVerificationCoverage"], 100);
  auto targets = repo.targets();
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(targets.begin(), targets.begin() + 3), UnorderedElementsAreArray(signaturePaths()));
  EXPECT_EQ(targets.back(), path("lib-1.0.jar"));
  expectCleanRun();
}

}  // namespace
}  // namespace tessary::java

namespace tessary::java {
namespace {

std::string NumberedJar(int i) {
  const std::string id = "lib" + std::to_string(i);
  return ZipBuilder()
      .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n")
      .add("META-INF/maven/org.example/" + id + "/pom.properties",
           "groupId=org.example\nartifactId=" + id + "\nversion=1.0\n")
      .add("org/example/" + id + "/A.class", std::string("\xca\xfe\xba\xbe", 4) + id)
      .build();
}

// The vendor's lookups of a WAR's JARs are in flight together (up to the
// limit), each is sent once however often its JAR appears, and the report is
// the one a run asking one request at a time writes.
TEST(JavaLookups, AWarsLookupsGoOutTogetherOnceEachWithTheSameReport) {
  testing::SigningSandbox box;
  testing::WriteFakeOrvcli(box.dir);
  testing::InFlightGauge gauge;
  std::atomic<double> delay{2.5};  // long enough for every connection to be made first
  testing::LoopbackServer vendor([&](const testing::RecordedRequest&) {
    gauge.hold(delay.load());
    return testing::Reply::Status(404, "not found");
  });
  ZipBuilder war;
  for (int i = 0; i < 12; ++i) war.add("WEB-INF/lib/lib" + std::to_string(i) + "-1.0.jar", NumberedJar(i));
  war.add("extra/lib0-1.0.jar", NumberedJar(0));  // the same JAR again: asked for once
  const std::string path = war.write(box.dir.path() + "/app.war");

  auto run = [&](const std::string& inFlightLimit) {
    return testing::RunTessary(box.dir, {"--ecosystems-url", vendor.url(), "--max-lookups-in-flight", inFlightLimit,
                                         "-o", "json", "-d", path});
  };
  auto together = run("32");
  ASSERT_EQ(together.exitCode, 0) << together.out << together.err;
  EXPECT_EQ(gauge.most(), 32);
  std::map<std::string, int> asked;
  for (const auto& r : vendor.requests()) ++asked[r.target];
  EXPECT_EQ(asked.size(), 12u * 4) << "three signature files and the copy of each JAR";
  for (const auto& [target, times] : asked) EXPECT_EQ(times, 1) << target;

  delay = 0;
  auto oneByOne = run("1");
  ASSERT_EQ(oneByOne.exitCode, 0) << oneByOne.err;
  // Equal but for the name of the run's own extraction directory.
  auto withoutTempName = [](const std::string& s) {
    return std::regex_replace(s, std::regex("tessary-zip-extract-[0-9]+"), "tessary-zip-extract-N");
  };
  EXPECT_EQ(withoutTempName(together.out), withoutTempName(oneByOne.out));
  auto doc = nlohmann::json::parse(together.out);
  EXPECT_EQ(doc["nestedResults"].size(), 13u);
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// The vendor's copy of a JAR is downloaded once per run: the same JAR in a
// later archive compares with the digest of that download (no verdict cache
// here, so nothing else could answer it).
TEST(JavaLookups, AVendorCopyIsDownloadedOncePerRun) {
  testing::SigningSandbox box;
  testing::WriteFakeOrvcli(box.dir);
  const std::string jar = NumberedJar(0);
  testing::LoopbackServer vendor([&](const testing::RecordedRequest& r) {
    if (r.target.ends_with("/lib0-1.0.jar")) return testing::Reply::Ok(jar);
    return testing::Reply::Status(404, "not found");
  });
  std::vector<std::string> paths;
  for (const char* name : {"a.war", "b.war"})
    paths.push_back(ZipBuilder().add("WEB-INF/lib/lib0-1.0.jar", jar).write(box.dir.path() + "/" + name));

  auto r = testing::RunTessary(box.dir, {"--ecosystems-url", vendor.url(), "-o", "json", "-d", paths[0], paths[1]});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  int copies = 0;
  for (const auto& req : vendor.requests()) copies += req.target.ends_with("/lib0-1.0.jar");
  EXPECT_EQ(copies, 1);
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["results"].size(), 2u) << r.out;
  for (const auto& artifact : doc["results"])
    EXPECT_EQ(artifact["nestedResults"][0]["verificationCoverage"], 100) << artifact.dump();
}

// WARs analysed side by side that hold the same JAR wait for one download of
// its copy, however their lookups overlap.
TEST(JavaLookups, AVendorCopyIsDownloadedOnceByArchivesAnalysedTogether) {
  testing::SigningSandbox box;
  testing::WriteFakeOrvcli(box.dir);
  const std::string jar = NumberedJar(0);
  testing::LoopbackServer vendor([&](const testing::RecordedRequest& r) {
    if (!r.target.ends_with("/lib0-1.0.jar")) return testing::Reply::Status(404, "not found");
    testing::Reply copy = testing::Reply::Ok(jar);
    copy.delaySeconds = 0.5;  // every WAR is at the copy while the first download runs
    return copy;
  });
  ::mkdir((box.dir.path() + "/wars").c_str(), 0755);
  for (int i = 0; i < 4; ++i)
    ZipBuilder().add("WEB-INF/lib/lib0-1.0.jar", jar).write(box.dir.path() + "/wars/app" + std::to_string(i) + ".war");
  auto r = testing::RunTessary(box.dir, {"--ecosystems-url", vendor.url(), "-o", "json", "-d", box.dir.path() + "/wars"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  int copies = 0;
  for (const auto& req : vendor.requests()) copies += req.target.ends_with("/lib0-1.0.jar");
  EXPECT_EQ(copies, 1);
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["nestedResults"].size(), 4u) << r.out;
  for (const auto& war : doc["nestedResults"])
    EXPECT_EQ(war["nestedResults"][0]["verificationCoverage"], 100) << war.dump();
}

}  // namespace
}  // namespace tessary::java

namespace tessary::java {
namespace {

// A repository that accepts and never answers costs the run one time limit:
// after a few requests in a row without an answer it is not asked again, and
// the run says so once and reports the JARs unproven.
TEST(JavaLookups, ARepositoryThatNeverAnswersIsGivenUpOnce) {
  testing::SigningSandbox box;
  testing::WriteFakeOrvcli(box.dir);
  testing::LoopbackServer silent([](const testing::RecordedRequest&) {
    testing::Reply r = testing::Reply::Status(404);
    r.delaySeconds = 60;  // ends early when the server stops
    return r;
  });
  ZipBuilder war;
  for (int i = 0; i < 6; ++i) war.add("WEB-INF/lib/lib" + std::to_string(i) + "-1.0.jar", NumberedJar(i));
  const std::string path = war.write(box.dir.path() + "/app.war");

  auto r = testing::RunTessary(box.dir, {"--ecosystems-url", silent.url(), "--remote-timeout", "1s", "-v", "-o",
                                         "json=" + box.dir.path() + "/report.json", path});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The lookups started together (three per JAR) and nothing after them.
  EXPECT_LE(silent.requests().size(), 18u);
  EXPECT_THAT(r.out, HasSubstr("Not asking the vendor's repository again in this run"));
  EXPECT_THAT(r.err, HasSubstr("could not be reached for"));
  auto doc = nlohmann::json::parse(testing::ReadFile(box.dir.path() + "/report.json"));
  EXPECT_EQ(doc["artifactVerificationCoverage"], 0);
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

}  // namespace
}  // namespace tessary::java
