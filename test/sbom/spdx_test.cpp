// The SPDX subset: decoding rules (case-insensitive names, wrong types fail,
// deep nesting refused without recursion) and the vendor indicators.
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sbom/spdx.h"
#include "support/testenv.h"

namespace tessary::sbom {
namespace {

// Covers the lenient side of decoding. The oddly cased members must land in their fields, the
// exactly spelled name must win over the earlier NAME, and the unknown member with nested content
// must be skipped without failing the document.
TEST(SBOMDecode, MembersMatchWithoutRegardToCase) {
  auto sbom = decodeSBOM(R"({"CreationInfo": {"CREATORS": ["Tool: x"], "comment": "c"},
      "packages": [{"NAME": "a", "name": "exact", "Version": "1", "supplier": {"name": "Orvane, Inc."},
                    "rebuiltbyorvane": true, "attribution": ["x", null], "unknown": [1, {"deep": true}]}, null]})");
  ASSERT_TRUE(sbom) << sbom.error().message();
  ASSERT_TRUE(sbom->creationInfo);
  EXPECT_EQ(sbom->creationInfo->Creators, std::vector<std::string>{"Tool: x"});
  // The trailing null in the array still counts as a package, hence two entries rather than one.
  ASSERT_EQ(sbom->Packages.size(), 2u);
  const auto& p = sbom->Packages[0];
  EXPECT_EQ(p.Name, "exact");
  EXPECT_EQ(p.Version, "1");
  EXPECT_EQ(p.Supplier.text, "Orvane, Inc.");
  EXPECT_TRUE(p.RebuiltByOrvane);
  // A null inside a string list keeps its place as an empty string, so later entries do not shift.
  EXPECT_EQ(p.Attribution, (std::vector<std::string>{"x", ""}));
  // A bare null is a valid document that decodes to an SBOM with nothing set, unlike the bare
  // array in the next test, which fails.
  EXPECT_FALSE(decodeSBOM("null")->creationInfo);
}

TEST(SBOMDecode, WrongTypesAndHostileDocumentsFail) {
  // This text is balanced, so it is well-formed JSON 100000 levels deep. The other one hides 5000
  // unclosed objects under an unknown member, so the code that skips unknown values meets deep
  // nesting too.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepInside = R"({"packages": [{"comment": "x", "unknown": )" + std::string(5000, '{') ;
  for (const std::string& text : {std::string(R"({"packages": "requests"})"), std::string(R"({"packages": [{"name": 1}]})"),
                                  std::string(R"({"creationInfo": {"creators": "Tool: orvane"}})"),
                                  std::string(R"({"packages": [{"rebuiltByOrvane": "true"}]})"),
                                  std::string(R"({"packages": [1]})"), std::string("[]"), std::string("{"), deep,
                                  deepInside}) {
    // The deep document is 200000 characters long, so the trace shows just its start.
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_FALSE(decodeSBOM(text));
  }
}

TEST(SBOMFile, ReadOnlyFromRegularFiles) {
  testing::TestDir dir;
  auto ok = parseSBOM(dir.write("sbom.json", R"({"packages": []})"));
  EXPECT_TRUE(ok);
  auto missing = parseSBOM(dir.path() + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("failed to read SBOM file: "));
  auto bad = parseSBOM(dir.write("bad.json", R"({"packages": "x"})"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed to parse SBOM JSON: "));
  std::string fifo = dir.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = parseSBOM(fifo);  // would block forever if it were opened
  ASSERT_FALSE(pipe);
  EXPECT_THAT(pipe.error().message(), ::testing::HasSubstr("not a regular file"));

  // Confined to a tree, a link that leads out of it is not followed.
  std::string tree = dir.path() + "/tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
  // A relative link target is resolved from the link's own directory, so this one reaches the
  // sbom.json written at the start of the test.
  ASSERT_EQ(::symlink("../sbom.json", (tree + "/link.json").c_str()), 0);
  EXPECT_TRUE(parseSBOM(tree + "/link.json"));
  auto out = parseSBOM(tree + "/link.json", tree);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), ::testing::HasSubstr("leads outside " + tree));
  // The target path steps out of the tree and back in. It must be accepted, which shows that the
  // final destination decides and not the mere presence of dot-dot. The link is made before its
  // target exists, which symlink allows.
  ASSERT_EQ(::symlink("../tree/../tree/x.json", (tree + "/inside.json").c_str()), 0);
  dir.write("tree/x.json", R"({"packages": []})");
  EXPECT_TRUE(parseSBOM(tree + "/inside.json", tree));
}

TEST(SBOMIndicators, CreatedByTheVendor) {
  // The result is dereferenced unchecked, so the documents passed here must decode.
  auto created = [](const std::string& json) { return isSBOMCreatedByOrvane(*decodeSBOM(json)); };
  EXPECT_TRUE(created(R"({"creationInfo": {"creators": ["Organization: x", "Tool: ORVANE-rebuilder-1.2"]}})"));
  EXPECT_TRUE(created(R"({"creationInfo": {"creators": [], "comment": "built by registry.orvane.example"}})"));
  EXPECT_FALSE(created(R"({"creationInfo": {"creators": ["Tool: syft"]}})"));
  // A package's supplier does not count as evidence about who created the document.
  EXPECT_FALSE(created(R"({"packages": [{"supplier": "Organization: Orvane"}]})"));
}

TEST(SBOMIndicators, PackageRebuiltFirstMatchWins) {
  // Each row gives one package and the first match expected for it. Value keeps the original
  // spelling while the indicator is lower case. Where several indicators fit, the more specific
  // one is expected: "Orvane, Inc." reports "orvane, inc", not "orvane". A supplier whose name is
  // a number does not fail decoding, and the search moves on to the originator.
  struct Case {
    const char* package;
    const char* field;  // nullptr: not rebuilt
    const char* value;
    const char* indicator;
  } cases[] = {
      {R"({"supplier": {"name": "Orvane, Inc."}})", "supplier", "Orvane, Inc.", "orvane, inc"},
      {R"({"supplier": "Organization: Orvane"})", "supplier", "Organization: Orvane", "orvane"},
      {R"({"supplier": "Organization: PyPI", "rebuiltByOrvane": true})", "rebuiltByOrvane", "true", "explicit custom field"},
      {R"({"supplier": {"name": 7}, "originator": "Tool: wheel-rebuilder"})", "originator", "Tool: wheel-rebuilder",
       "wheel-rebuilder"},
      {R"({"comment": "mirrored", "attribution": ["none", "via Java-Rebuilder"]})", "attribution", "via Java-Rebuilder",
       "java-rebuilder"},
      {R"({"comment": "Orvane-Rebuilder and orvane"})", "comment", "Orvane-Rebuilder and orvane", "orvane-rebuilder"},
      {R"({"supplier": "Organization: PyPI", "comment": "upstream"})", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    auto sbom = decodeSBOM(std::string(R"({"packages": [)") + c.package + "]}");
    ASSERT_TRUE(sbom) << sbom.error().message();
    auto detail = isPackageRebuiltByOrvane(sbom->Packages.at(0));
    // The null check has to come first, because the comparisons below would otherwise read a null
    // C string.
    if (!c.field) {
      EXPECT_FALSE(detail);
      continue;
    }
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->Field, c.field);
    EXPECT_EQ(detail->Value, c.value);
    EXPECT_EQ(detail->Indicator, c.indicator);
  }
}

}  // namespace
}  // namespace tessary::sbom
