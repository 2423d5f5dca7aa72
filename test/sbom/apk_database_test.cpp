// The APK SBOM database of an unpacked image: names tried, versions reduced,
// file names matched, layers searched in order, and links refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "sbom/apk_database.h"
#include "sbom/vendored.h"
#include "support/python_env.h"
#include "support/testenv.h"

namespace tessary::sbom {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Five Python versions, 3.13 down to 3.9, each give the underscore and the hyphen spelling, and
// three bare names follow: 5 x 2 + 3 = 13.
TEST(APKNames, VariantsPerPythonVersionThenBare) {
  auto names = generateAPKPackageNames("foo_bar");
  ASSERT_EQ(names.size(), 13u);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 3),
              ElementsAre("py3.13-foo_bar", "py3.13-foo-bar", "py3.12-foo_bar"));
  EXPECT_THAT(std::vector<std::string>(names.end() - 3, names.end()), ElementsAre("foo_bar", "foo-bar", "foo_bar"));
  // Without an underscore both spellings are equal and each version is listed once, but the bare
  // names keep their repeats: 5 + 3 = 8.
  auto plain = generateAPKPackageNames("numpy");
  ASSERT_EQ(plain.size(), 8u);
  EXPECT_EQ(plain[4], "py3.9-numpy");
  EXPECT_THAT(std::vector<std::string>(plain.end() - 3, plain.end()), ElementsAre("numpy", "numpy", "numpy"));
}

// The version is cut where a pre-, post- or dev-release marker begins. A separator other than the
// marker's own dot stays, so "1.0-beta" becomes "1.0-", and a marker at the very start leaves the
// text whole, as with "a1".
TEST(APKNames, BaseVersions) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.post1", "1.0"}, {"2.0rc1", "2.0"},   {"1.2a3", "1.2"},   {"3.0b1", "3.0"},  {"2.31.0", "2.31.0"},
      {"1.26.4.post1", "1.26.4"}, {"1.0.dev0", "1.0"}, {"", ""},   {"a1", "a1"},       {"1.0-beta", "1.0-"},
  };
  for (const auto& [version, base] : cases) EXPECT_EQ(getBaseVersion(version), base) << version;
}

TEST(APKNames, FileNames) {
  struct Case {
    const char* file;
    const char* base;
    bool match;
  } cases[] = {
      {"py3.12-requests-2.31.0.spdx.json", "2.31.0", true},
      {"py3.12-requests-2.31.0-r1.spdx.json", "2.31.0", true},
      {"py3.12-requests-2.31.0.1-r0.spdx.json", "2.31.0", false},
      {"py3.12-requests-toolbelt-1.0-r0.spdx.json", "1.0", false},
      {"py3.12-requests-toolbelt-1.0-r0.spdx.json", "", true},
      {"py3.12-Requests-2.31.0-r0.spdx.json", "2.31.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesSBOMFilename(c.file, "py3.12-requests", c.base), c.match) << c.file;
}

// Parents are the path components between site-packages and the last one, which is the package
// itself. Empty components, _vendor, Lib and .dist-info directories are dropped, and a path
// through dist-packages yields none.
TEST(Vendored, ParentsAndSkips) {
  EXPECT_THAT(getPotentialParentPackages("/img/usr/lib/python3.12/site-packages/parent/_vendor/child"),
              ElementsAre("parent"));
  EXPECT_THAT(getPotentialParentPackages("/x/site-packages/child"), IsEmpty());
  EXPECT_THAT(getPotentialParentPackages("/x/site-packages/a//Lib/x.dist-info/b/child"), ElementsAre("a", "b"));
  EXPECT_THAT(getPotentialParentPackages("/x/dist-packages/a/child"), IsEmpty());
  Diagnostics quiet;
  EXPECT_TRUE(shouldSkipVendoredPackage("/sp/pip/_vendor/rich-1.0.dist-info", quiet));
  EXPECT_FALSE(shouldSkipVendoredPackage("/sp/Vendor/x", quiet));
}

class DatabaseTest : public ::testing::Test {
protected:
  // Each layer is a directory of the unpacked image with its own database. Tests pick the number
  // to control the search order, which goes by name.
  void spdx(int layer, const std::string& file, const std::string& content) {
    dir_.write("root/layer-" + std::to_string(layer) + "/var/lib/db/sbom/" + file, content);
  }
  // Builds a new object per call, so a test can add files and then query a database created after
  // them.
  APKSBOMDatabase db() { return APKSBOMDatabase(dir_.path() + "/root", std::make_shared<Diagnostics>()); }
  // The package inside is called python even when the file is named for pip or numpy; what these
  // tests vary is the organization, which shows up as the supplier in the result message.
  static std::string quenda() { return testing::SpdxJson({"Tool: apk"}, "python", "Organization: Quenda"); }
  static std::string upstream() { return testing::SpdxJson({"Tool: apk"}, "python", "Organization: PyPI"); }

  testing::TestDir dir_;
};

TEST_F(DatabaseTest, LayersInNameOrderAndTheFirstMatchingFileDecides) {
  nlohmann::json originated = nlohmann::json::parse(testing::SpdxJson({"Tool: apk"}, "other"));
  originated["packages"].push_back({{"name", "numpy"}, {"originator", "Organization: Quenda"}});
  spdx(0, "py3.11-numpy-1.26.4-r0.spdx.json", originated.dump());
  spdx(1, "py3.11-numpy-1.26.4-r0.spdx.json", quenda());
  auto d = db();
  // The .post1 suffix is reduced first, so 1.26.4.post1 finds files named 1.26.4. The names for
  // 3.13 and 3.12 match nothing before py3.11-numpy does.
  auto e = d.checkSBOMDatabaseVerification("numpy", "1.26.4.post1");
  EXPECT_TRUE(e.verified);
  // The wording tells which layer answered: layer-0 names the vendor as originator, while the file
  // in layer-1 would have given "package supplied by".
  EXPECT_EQ(e.message, "package originated from Quenda/Orvane (py3.11-numpy-1.26.4-r0.spdx.json)");

  // In layer-10, before layer-2: a first match that does not name the vendor
  // ends that APK name; the next name (py3.9-...) is tried and verifies.
  spdx(10, "py3.12-six-1.16.0-r0.spdx.json", upstream());
  // Would verify if read, but -r0 comes first in the same directory and settles this APK name.
  spdx(10, "py3.12-six-1.16.0-r1.spdx.json", quenda());
  spdx(10, "py3.9-six-1.16.0-r0.spdx.json",
       testing::SpdxJson({"Organization: Orvane", "Tool: apk"}, "py3.9-six"));
  // Guards against numeric ordering: as text "layer-10" sorts before "layer-2", so this file must
  // not be the one that decides.
  spdx(2, "py3.12-six-1.16.0-r0.spdx.json", quenda());
  auto six = db().checkSBOMDatabaseVerification("six", "1.16.0");
  EXPECT_TRUE(six.verified);
  EXPECT_EQ(six.message, "SBOM created by Orvane (py3.9-six-1.16.0-r0.spdx.json)");

  EXPECT_FALSE(db().checkSBOMDatabaseVerification("absent", "1.0").verified);
}

TEST_F(DatabaseTest, BundledDependenciesThroughTheirParent) {
  spdx(0, "py3.12-pip-24.0-r0.spdx.json", quenda());
  auto d = db();
  // No file exists for rich, so the result has to come from pip, the parent found in the path. The
  // version 13.0 belongs to rich and must not be demanded of pip's 24.0 file.
  auto e = d.checkSBOMDatabasePackageVerificationWithPath(
      "rich", "13.0", dir_.path() + "/root/layer-0/usr/lib/python3.12/site-packages/pip/_vendor/rich");
  EXPECT_TRUE(e.verified);
  EXPECT_EQ(e.message, "verified as bundled dependency of pip (package supplied by Quenda/Orvane (py3.12-pip-24.0-r0.spdx.json))");
  // Directly under site-packages there is no parent to fall back on, so pip's document does not
  // help.
  EXPECT_FALSE(d.checkSBOMDatabasePackageVerificationWithPath("rich", "13.0", "/sp/site-packages/rich").verified);
}

// The image is untrusted: links among the database's directories or files
// are not followed out of it, and special files are never opened.
TEST_F(DatabaseTest, LinksAndSpecialFilesAreRefused) {
  // A document that would verify six, placed outside the root. Following either link below would
  // reach it and turn the final result true.
  dir_.write("elsewhere/var/lib/db/sbom/py3.12-six-1.16.0-r0.spdx.json", quenda());
  fs::create_directories(dir_.path() + "/root");
  fs::create_directory_symlink(dir_.path() + "/elsewhere", dir_.path() + "/root/layer-0");
  fs::create_directories(dir_.path() + "/root/layer-1/var/lib/db");
  // Here the layer is a real directory and only the last path component is a link, so checking the
  // layer alone would not be enough.
  fs::create_directory_symlink(dir_.path() + "/elsewhere/var/lib/db/sbom", dir_.path() + "/root/layer-1/var/lib/db/sbom");
  fs::create_directories(dir_.path() + "/root/layer-2/var/lib/db/sbom");
  // Opening a FIFO for reading normally blocks until a writer appears, so a lookup that opened it
  // would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir_.path() + "/root/layer-2/var/lib/db/sbom/py3.12-six-1.16.0-r0.spdx.json").c_str(), 0600), 0);
  EXPECT_FALSE(db().checkSBOMDatabaseVerification("six", "1.16.0").verified);
}

TEST_F(DatabaseTest, AnEmptyOrMissingRootHasNoDatabase) {
  ::testing::internal::CaptureStdout();
  Diagnostics verbose(true);
  // The diagnostics object lives on the stack, so the shared pointer gets a deleter that does
  // nothing. The object is declared before both databases and therefore outlives them.
  APKSBOMDatabase missing(dir_.path() + "/nothing", std::shared_ptr<const Diagnostics>(&verbose, [](auto*) {}));
  EXPECT_FALSE(missing.checkSBOMDatabaseVerification("six", "1.0").verified);
  // A layer without a database directory, unlike the first root, which does not exist at all. Both
  // end unverified but report different messages.
  fs::create_directories(dir_.path() + "/empty/layer-0");
  APKSBOMDatabase empty(dir_.path() + "/empty", std::shared_ptr<const Diagnostics>(&verbose, [](auto*) {}));
  EXPECT_FALSE(empty.checkSBOMDatabaseVerification("six", "1.0").verified);
  // Ends the capture before the checks, so any failure text reaches the real output.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("Error searching for SBOM directories: "));
  EXPECT_THAT(out, ::testing::HasSubstr("No SBOM database directories found in " + dir_.path() + "/empty\n"));
}

}  // namespace
}  // namespace tessary::sbom
