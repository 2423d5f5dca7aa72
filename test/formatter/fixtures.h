#pragma once
// Results shaped like the analyses' output, writers that fail on demand and
// golden-file helpers for the formatter tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "analyzer/result.h"
#include "formatter/formatter.h"
#include "platform/writer.h"

namespace tessary::formatter::testing {

using analyzer::NestedResult;
using analyzer::Result;
using analyzer::VerificationError;
using analyzer::VerificationMethod;

// A JAR proved by a local signature.
inline Result VerifiedJar() {
  Result r;
  r.VerificationCoverage = 100;
  r.Details = "Signature verified for app.jar";
  r.Coordinates = "org.example:app:1.0";
  r.PrimaryMethod = "signature verification";
  r.VerificationMethods = {{"signature", "local", "app.jar", "Signature verified successfully"}};
  return r;
}

// A JAR nothing proved; its one method has no path.
inline Result UnverifiedJar() {
  Result r;
  r.Details = "No signature found";
  r.VerificationMethods = {{"signature", "remote", "", ""}};
  return r;
}

// A ZIP (own coverage 0) with a verified JAR, a half-verified environment
// and a ZIP holding an unverified JAR: 2 of 7 items verified.
inline Result MixedZip() {
  NestedResult jar{"lib/a.jar", 100, "Signature verified", "org.example:a:1.0", {},
                   {{"signature", "remote", "lib/a.jar", "Signature verified successfully"}}, "signature verification", {}};
  NestedResult requests{"requests", 100, "Supplier is Orvane", "requests==2.31.0", {},
                        {{"sbom", "local", "venv/sbom.json", "Orvane listed as supplier"}}, "SBOM metadata", {}};
  NestedResult six{"six", 0, "No SBOM evidence", "six==1.16.0", {}, {}, "none", {}};
  NestedResult venv{"lib/venv", 50, "1 of 2 Python packages verified", "", {requests, six}, {}, "", {}};
  NestedResult inner{"inner/b.jar", 0, "No signature found", "org.example:b:2.0", {}, {}, "",
                     {{"network", "dial tcp: lookup rerur: no such host", "Check your network connection", "inner/b.jar"}}};
  NestedResult zip{"lib/inner.zip", 0, "Found 1 archives, 0 verified", "", {inner}, {}, "", {}};
  Result r;
  r.Details = "Found 3 archives, 1 verified";
  r.NestedResults = {jar, venv, zip};
  r.VerificationErrors = {
      {"network", "dial tcp: lookup rerur: no such host", "Check your network connection", "lib/x.jar"},
      {"checksum_mismatch", "checksum does not match", "", "lib/y.jar"},
      {"network", "connection refused", "Check your proxy settings", "lib/z.jar"},
  };
  return r;
}

// A ZIP whose nested archives are all unverified (overall coverage 0).
inline Result UnverifiedZip() {
  Result r;
  r.Details = "Found 2 archives, 0 verified";
  r.NestedResults = {{"a.jar", 0, "No signature found", "", {}, {}, "", {}},
                     {"b.jar", 0, "No signature found", "", {}, {}, "", {}}};
  return r;
}

// An image judged by its Python packages: 1 of 8 (its own coverage 12.5),
// tree 1 of 3.
inline Result PythonImage() {
  Result r;
  analyzer::SetCountedCoverage(r, {8, 1});
  r.Details = "12.5% of Python packages are Orvane libraries (1 of 8)";
  r.PrimaryMethod = "SBOM metadata verification";
  r.NestedResults = {{"numpy", 100, "Found in SBOM database", "numpy==1.26.4", {}, {}, "SBOM database", {}},
                     {"pandas", 0, "No evidence", "pandas==2.2.0", {}, {}, "none", {}}};
  return r;
}

inline Result EmptyDirectory() {
  Result r;
  r.Details = analyzer::vocab::kNoArtifactsInDirectory;
  return r;
}

// app.jar (fully), bundle.zip (partially, 2 of 7), empty/ and old.jar (not):
// 3 of 10 items.
inline ResultMap FourResults() {
  ResultMap m;
  m.set("app.jar", VerifiedJar());
  m.set("bundle.zip", MixedZip());
  m.set("empty/", EmptyDirectory());
  m.set("old.jar", UnverifiedJar());
  return m;
}

// Accepts `okWrites` writes, then fails every write with "disk full".
class FailingWriter final : public Writer {
public:
  explicit FailingWriter(int okWrites) : left_(okWrites) {}
  Status write(std::string_view data) override {
    if (left_-- <= 0) return Fail("disk full");
    written_.append(data);
    return {};
  }
  const std::string& written() const { return written_; }

private:
  int left_;
  std::string written_;
};

inline std::string GoldenPath(const std::string& name) { return TESSARY_SOURCE_DIR "/test/formatter/golden/" + name; }

// Compares `actual` with the golden file; TESSARY_UPDATE_GOLDEN=1 rewrites it.
inline void ExpectGolden(const std::string& name, const std::string& actual) {
  std::string path = GoldenPath(name);
  if (const char* update = std::getenv("TESSARY_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(expected.str(), actual) << "golden file " << name;
}

// ESC written as the two characters "\e", so coloured goldens stay readable.
inline std::string ShowEscapes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') out += "\\e";
    else out += c;
  }
  return out;
}

}  // namespace tessary::formatter::testing
