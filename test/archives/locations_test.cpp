// Where nested archives sit, through the real binary: every nested result
// names its place as the user finds it (the input, then the path inside each
// archive, joined by "!/"), so the text report is the same on every run.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builders.h"
#include "support/testenv.h"

using namespace tessary::archivetest;
using tessary::testing::RunOptions;
using tessary::testing::RunTessary;
using tessary::testing::TestDir;

namespace {

// app.war holds WEB-INF/lib/a.zip, which holds ./b.tar.gz (a name stored
// with "./"), which holds c.zip.
std::string NestedWar() {
  std::string c = ZipBuilder().add("c.txt", "c").build();
  std::string b = Gzip(TarBuilder().add("./c.zip", c).build());
  std::string a = ZipBuilder().add("./b.tar.gz", b).build();
  return ZipBuilder().add("index.html", "<html/>").add("WEB-INF/lib/a.zip", a).build();
}

// Locations of the tree depth first.
void collect(const nlohmann::json& node, std::vector<std::string>& out) {
  if (!node.contains("nestedResults")) return;
  for (const auto& n : node["nestedResults"]) {
    out.push_back(n.value("location", "<none>"));
    collect(n, out);
  }
}

}  // namespace

TEST(NestedLocations, InputThenPathInsideEachArchive) {
  TestDir dir;
  dir.write("app.zip", NestedWar());
  dir.write("tree/sub/app.zip", NestedWar());
  dir.write("tree/top.tar", TarBuilder().add("lib/d.zip", ZipBuilder().add("d.txt", "d").build()).build());
  RunOptions opts;
  opts.cwd = dir.path();

  struct Case {
    std::string input;
    std::vector<std::string> locations;
  } cases[] = {
      {"app.zip",
       {"app.zip!/WEB-INF/lib/a.zip", "app.zip!/WEB-INF/lib/a.zip!/b.tar.gz",
        "app.zip!/WEB-INF/lib/a.zip!/b.tar.gz!/c.zip"}},
      // Below a directory the path goes on with "/"; a trailing slash is not doubled.
      {"tree/",
       {"tree/top.tar", "tree/top.tar!/lib/d.zip", "tree/sub/app.zip", "tree/sub/app.zip!/WEB-INF/lib/a.zip",
        "tree/sub/app.zip!/WEB-INF/lib/a.zip!/b.tar.gz", "tree/sub/app.zip!/WEB-INF/lib/a.zip!/b.tar.gz!/c.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = RunTessary(dir, {"-d", "-o", "json", c.input}, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto report = nlohmann::json::parse(r.out);
    std::vector<std::string> locations;
    collect(report, locations);
    EXPECT_EQ(locations, c.locations);
    // "path" stays what the analysis read.
    EXPECT_TRUE(report["nestedResults"][0].contains("path"));
  }

  auto yaml = RunTessary(dir, {"-d", "-o", "yaml", "app.zip"}, opts);
  EXPECT_NE(yaml.out.find("  location: app.zip!/WEB-INF/lib/a.zip\n"), std::string::npos) << yaml.out;
  EXPECT_TRUE(dir.leftovers().empty());
}

TEST(NestedLocations, TextReportIsTheSameOnEveryRun) {
  TestDir dir;
  dir.write("app.zip", NestedWar());
  RunOptions opts;
  opts.cwd = dir.path();
  auto first = RunTessary(dir, {"-d", "app.zip"}, opts);
  auto second = RunTessary(dir, {"-d", "app.zip"}, opts);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // Evidence of nested items names them where the user finds them too: the
  // TAR member copied under a random name is called by its own.
  EXPECT_EQ(first.out, second.out);
  EXPECT_NE(first.out.find("no signature file(s) found for c.zip"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Path: app.zip!/WEB-INF/lib/a.zip!/b.tar.gz!/c.zip\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\n  - app.zip!/WEB-INF/lib/a.zip\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\n      - app.zip!/WEB-INF/lib/a.zip!/b.tar.gz!/c.zip\n"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find(dir.tmp()), std::string::npos) << "no temporary path in the report";
  EXPECT_EQ(first.out.find("tessary-"), std::string::npos) << "no temporary name in the report";
}
