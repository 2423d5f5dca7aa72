// Inventory records turned back into the references a check run takes.
#include <gtest/gtest.h>

#include "inventory/references.h"
#include "support/testenv.h"

namespace tessary::inventory {
namespace {

TEST(InventoryReferences, EachListingNamesItsRecordsFiles) {
  struct Case {
    std::string source;
    Record record;
    std::string reference;  // empty: the record fails with `error`
    std::string error = "";
  };
  const Record maven{{"groupId", "com.acme"}, {"artifactId", "app"}, {"version", "1.0"}, {"extension", "jar"}};
  const std::vector<Case> cases = {
      // JFrog: the repository's path below /artifactory/, whatever folder was listed; a masked password dropped.
      {"jfrog:http://127.0.0.1:8081/artifactory/libs-release/com/acme",
       {{"repo", "libs-release"}, {"path", "com/acme/app/1.0/app-1.0.jar"}, {"groupId", "com.acme"}},
       "jfrog:http://127.0.0.1:8081/artifactory/libs-release/com/acme/app/1.0/app-1.0.jar"},
      {"jfrog:https://bob:xxxxx@acme.jfrog.io/artifactory/pypi-local",
       {{"repo", "pypi-local"}, {"path", "requests/2.31.0/requests-2.31.0-py3-none-any.whl"}},
       "jfrog:https://acme.jfrog.io/artifactory/pypi-local/requests/2.31.0/requests-2.31.0-py3-none-any.whl"},
      {"jfrog:acme.jfrog.io/artifactory/libs", {{"path", "a.jar"}}, "", "the record has no \"repo\""},
      // Cloudsmith: a Java record's Maven path; a Python record names no file.
      {"cloudsmith:acme/libs", maven, "cloudsmith:acme/libs/maven/com/acme/app/1.0/app-1.0.jar"},
      {"cloudsmith:acme/libs", {{"name", "requests"}, {"version", "2.31.0"}}, "",
       "a Cloudsmith Python record names no file to download"},
      // A plain directory: a Python record's path on the listing's host; a
      // Java record in the listed version folder, or below the artifact's.
      {"http://127.0.0.1:9/simple/pkgs/", {{"name", "pkg"}, {"path", "/simple/pkgs/pkg-1.0-py3-none-any.whl"}},
       "remote:http://127.0.0.1:9/simple/pkgs/pkg-1.0-py3-none-any.whl"},
      {"remote:http://127.0.0.1:9/maven2/com/acme/app/1.0", maven,
       "remote:http://127.0.0.1:9/maven2/com/acme/app/1.0/app-1.0.jar"},
      {"remote:http://127.0.0.1:9/maven2/com/acme/app", maven,
       "remote:http://127.0.0.1:9/maven2/com/acme/app/1.0/app-1.0.jar"},
      {"remote:http://127.0.0.1:9/maven2/com/acme", {{"artifactId", "app"}}, "", "the record has no \"version\""},
      {"", maven, "", "the inventory names no source repository"},
      {"cloudsmith:acme/libs", {}, "", "the record is empty or not an object of texts"},
  };
  for (const auto& c : cases) {
    Inventory inv{"java", c.source, {c.record}};
    auto ref = ReferenceOf(inv, c.record);
    if (c.reference.empty()) {
      ASSERT_FALSE(ref) << c.source;
      EXPECT_NE(ref.error().message().find(c.error), std::string::npos) << ref.error().message();
    } else {
      ASSERT_TRUE(ref) << c.source << ": " << ref.error().message();
      EXPECT_EQ(*ref, c.reference);
    }
  }
}

TEST(InventoryReferences, ReadsTheFileTheCommandWritesAndKeepsOddRecords) {
  testing::TestDir dir;
  auto inv = ReadInventoryFile(dir.write(
      "inv.json", R"({"artifacts": [{"name": "a", "version": "1"}, 7, {"n": 1}], "ecosystem": "python", "source": "x"})"));
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->ecosystem, "python");
  ASSERT_EQ(inv->records.size(), 3u);  // a record of another shape stays, to be reported as failed
  EXPECT_TRUE(inv->records[1].fields().empty());

  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"artifacts": [)", "is not JSON"},
           {R"({"results": []})", "has no \"artifacts\" list"},
       }) {
    auto bad = ReadInventoryFile(dir.write("bad.json", body));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find(error), std::string::npos) << bad.error().message();
  }
  EXPECT_FALSE(ReadInventoryFile(dir.path() + "/missing.json"));
}

}  // namespace
}  // namespace tessary::inventory
