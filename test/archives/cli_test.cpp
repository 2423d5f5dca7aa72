// Archives and directories through the real binary: reports that do not
// depend on thread timing, deep and wide nesting, the time limit, hostile
// names, and an empty TMPDIR after every run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "builders.h"
#include "support/testenv.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::archivetest;
using tessary::testing::RunOptions;
using tessary::testing::RunTessary;
using tessary::testing::TestDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

RunOptions WithTimeout(int seconds) {
  RunOptions o;
  o.timeoutSeconds = seconds;
  return o;
}

std::string SmallZip() { return ZipBuilder().add("readme.txt", "hello").build(); }

// Temporary names carry random digits; everything else must match exactly.
std::string WithoutRandomNames(const std::string& report) {
  static const std::regex random("(tessary-(zip-extract-|extract-|apk-))[0-9]+");
  return std::regex_replace(report, random, "$1N");
}

int CountNested(const nlohmann::json& node) {
  int n = 0;
  if (node.contains("nestedResults"))
    for (const auto& child : node["nestedResults"]) n += 1 + CountNested(child);
  return n;
}

int NestedDepth(const nlohmann::json& node) {
  int depth = 0;
  const nlohmann::json* at = &node;
  while (at->contains("nestedResults") && !(*at)["nestedResults"].empty()) {
    ++depth;
    at = &(*at)["nestedResults"][0];
  }
  return depth;
}

// A ZIP holding a ZIP holding ... `levels` deep.
std::string ChainOfZips(int levels) {
  std::string inner = SmallZip();
  for (int i = 0; i < levels; ++i) inner = ZipBuilder().add("level" + std::to_string(i) + ".zip", inner, kStored).build();
  return inner;
}

// `width` archives at each of `levels` levels.
std::string WideZip(int width, int levels) {
  if (levels == 0) return SmallZip();
  std::string child = WideZip(width, levels - 1);
  ZipBuilder zip;
  for (int i = 0; i < width; ++i) zip.add("child" + std::to_string(i) + ".zip", child, kStored);
  return zip.build();
}

TEST(ArchivesCli, ReportsDoNotDependOnWhichWorkerFinishesFirst) {
  TestDir dir;
  ZipBuilder outer;
  outer.add("first-slow.zip", ZipBuilder().add("big.bin", std::string(24 << 20, 's')).build(), kStored)
      .add("second.tar.gz", Gzip(TarBuilder().add("inner.zip", SmallZip()).build()))
      .add("third-bad.zip", "broken")
      .add("fourth.apk", BuildApk("pkgname = p\n", TarBuilder().add("usr/x.zip", SmallZip())))
      .add("fifth.zip", SmallZip())
      .add("sixth.tgz", Gzip(TarBuilder().add("a.zip", SmallZip()).add("b.zip", SmallZip()).build()));
  std::string input = outer.write(dir.path() + "/outer.zip");

  std::string first;
  for (int run = 0; run < 4; ++run) {
    auto out = RunTessary(dir, {"-o", "json", "-d", input});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_THAT(dir.leftovers(), IsEmpty());
    std::string report = WithoutRandomNames(out.out);
    if (run == 0) {
      first = report;
      auto json = nlohmann::json::parse(report);
      EXPECT_EQ(CountNested(json), 9) << report;  // five of the six (one is broken) and four inside them
    } else {
      EXPECT_EQ(report, first) << "run " << run;
    }
  }
}

TEST(ArchivesCli, NothingIsLeftBehindOnAnyWayOut) {
  TestDir dir;
  std::string good = ZipBuilder().add("in.tgz", Gzip(TarBuilder().add("x.zip", SmallZip()).build())).write(dir.path() + "/good.zip");
  std::string bad = dir.write("bad.zip", "not a zip");
  std::string cut = dir.write("cut.tgz", Gzip(TarBuilder().add("x.zip", SmallZip()).build()).substr(0, 60));

  auto ok = RunTessary(dir, {good});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_THAT(dir.leftovers(), IsEmpty());

  auto failed = RunTessary(dir, {bad});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_THAT(failed.err, HasSubstr("corrupt ZIP file: " + bad + " - Cannot read central directory"));
  EXPECT_THAT(dir.leftovers(), IsEmpty());

  auto several = RunTessary(dir, {bad, cut, good});
  EXPECT_EQ(several.exitCode, 0) << several.err;
  EXPECT_THAT(several.err, HasSubstr("error reading tar: unexpected EOF"));
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

// Nesting is analysed down to 256 levels below the input; deeper archives
// are left out with a warning naming the depth, and the outer levels report
// as usual. The report writers recurse, so the deepest allowed chain must
// also come out whole in every nested format.
TEST(ArchivesCli, ChainsAreAnalysedDownToTheNestingBudget) {
  TestDir dir;
  std::string atBudget = dir.write("at-budget.zip", ChainOfZips(256));
  auto json = RunTessary(dir, {"-o", "json", "-d", atBudget}, WithTimeout(240));
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(NestedDepth(nlohmann::json::parse(json.out)), 256);
  EXPECT_THAT(json.err, Not(HasSubstr("levels deep")));

  auto yaml = RunTessary(dir, {"-o", "yaml", "-d", atBudget}, WithTimeout(240));
  ASSERT_EQ(yaml.exitCode, 0) << yaml.err;
  // Counted by lines: YAML readers refuse documents this deep.
  std::istringstream lines(yaml.out);
  int nestedLists = 0;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, std::regex("^ *nested[Rr]esults:$"))) ++nestedLists;
  EXPECT_EQ(nestedLists, 256);
  EXPECT_THAT(yaml.out, HasSubstr("/level0.zip\n"));
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

TEST(ArchivesCli, AThousandLevelsDeepStopAtTheNestingBudget) {
  TestDir dir;
  std::string deep = dir.write("deep.zip", ChainOfZips(1000));
  auto out = RunTessary(dir, {"-v", "-o", "json", "-d", deep}, WithTimeout(240));
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(NestedDepth(nlohmann::json::parse(out.out)), 256);
  EXPECT_THAT(out.err, HasSubstr("Skipping nested archive 257 levels deep (limit 256)"));
  EXPECT_THAT(out.err, Not(HasSubstr("258 levels deep"))) << "nothing below the first level left out is opened";
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

TEST(ArchivesCli, EightWideAtEachOfFourLevels) {
  TestDir dir;
  std::string wide = dir.write("wide.zip", WideZip(8, 4));
  auto out = RunTessary(dir, {"-o", "json", "-d", wide}, WithTimeout(240));
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(CountNested(nlohmann::json::parse(out.out)), 8 + 64 + 512 + 4096);
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

TEST(ArchivesCli, TheAnalysisTimeLimitEndsDeepNestingCleanly) {
  TestDir dir;
  std::string deep = dir.write("deep.zip", ChainOfZips(1000));
  auto out = RunTessary(dir, {"-o", "json", "-d", "--analysis-timeout", "300ms", deep}, WithTimeout(120));
  // The limit ends the analysis wherever it is in the chain: an error, never
  // a chain cut short and reported; only a run that beat the limit reports.
  ASSERT_TRUE(out.exitCode == 0 || out.exitCode == 1) << out.err;
  if (out.exitCode == 0) EXPECT_EQ(NestedDepth(nlohmann::json::parse(out.out)), 256);
  else EXPECT_THAT(out.err, HasSubstr("context deadline exceeded"));
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

TEST(ArchivesCli, EntryNamesNeverDriveTheTerminal) {
  TestDir dir;
  std::string zip = ZipBuilder()
                        .add("\x1b[2J\x1b[31mclear.zip", SmallZip())
                        .add("bell\x07.tgz", Gzip(TarBuilder().add("x.zip", SmallZip()).build()))
                        .add("bad\xff\xfe.zip", SmallZip())
                        .add("\x1b]0;title\x07.txt", "osc")
                        .write(dir.path() + "/names.zip");
  auto text = RunTessary(dir, {"-d", zip});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "no raw escape sequence in the report";
  EXPECT_EQ(text.out.find('\x07'), std::string::npos);
  EXPECT_THAT(text.out, HasSubstr("clear.zip"));

  auto json = RunTessary(dir, {"-o", "json", "-d", zip});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(CountNested(nlohmann::json::parse(json.out)), 4);
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

TEST(ArchivesCli, APipeNamedLikeAnArchiveDoesNotStopTheWalk) {
  TestDir dir;
  fs::create_directories(dir.path() + "/walk");
  ASSERT_EQ(::mkfifo((dir.path() + "/walk/waiting.jar").c_str(), 0600), 0);
  dir.write("walk/real.zip", SmallZip());
  auto out = RunTessary(dir, {"-o", "json", "-d", dir.path() + "/walk"}, WithTimeout(60));
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(CountNested(nlohmann::json::parse(out.out)), 1);
}

TEST(ArchivesCli, TheExampleNeedsNoCredentials) {
  TestDir dir;
  auto out = RunTessary(dir, {"-o", "json", "-d", std::string(TESSARY_SOURCE_DIR) + "/examples/sample.zip"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_GE(CountNested(nlohmann::json::parse(out.out)), 2);
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

// The magic bytes 0x1f 0x8b also occur inside compressed data. Each segment
// ends where its gzip member ends, not at the next pair.
TEST(ArchivesCli, MagicBytesInsideASegmentDoNotSplitIt) {
  TestDir dir;
  // Compressed noise holds the pair now and then: take the first seed whose
  // signature segment does.
  std::string signatureSegment;
  for (uint32_t seed = 1; seed < 1000 && CountGzipMagic(signatureSegment) < 2; ++seed) {
    std::string noise;
    uint32_t state = seed;
    for (int i = 0; i < 8192; ++i) {
      state = state * 1664525u + 1013904223u;
      noise += static_cast<char>(state >> 24);
    }
    signatureSegment = Gzip(TarBuilder().add(".SIGN.RSA.packager.rsa.pub", noise).build(false));
  }
  TarBuilder control;
  control.add(".PKGINFO", "pkgname = app\npackager = Orvane Builds\n");
  std::string apk = signatureSegment + Gzip(control.build(false)) +
                    Gzip(TarBuilder().add("usr/share/java/app.zip", SmallZip()).build(true));
  ASSERT_GT(CountGzipMagic(apk), 3u) << "the fixture must hold magic bytes inside a segment";
  WriteBytes(dir.path() + "/pkg.apk", apk);
  auto out = RunTessary(dir, {"-d", dir.path() + "/pkg.apk"});
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("Found Orvane indicators in package metadata"));
  EXPECT_THAT(out.out, HasSubstr("app.zip"));
  EXPECT_THAT(dir.leftovers(), IsEmpty());
}

}  // namespace
