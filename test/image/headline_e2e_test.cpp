// One coverage figure per artifact through the real binary: the text report,
// the short JSON, YAML and CSV reports, the counts line and the coverage gate
// agree for images, environments, archives and several paths at once; and a
// detailed text report of an image is the same on every run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/python_env.h"
#include "support/signing.h"
#include "platform/gcc_string_warnings.h"

namespace tessary::image {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tessary::testing::RunOutput;

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class Headline : public ::testing::Test {
protected:
  RunOutput run(std::vector<std::string> args) const {
    tessary::testing::RunOptions opts;
    opts.env = {{"DOCKER_HOST", "unix://" + box.dir.path() + "/no-docker.sock"},
                {"DOCKER_CONFIG", box.dir.path() + "/docker"}};
    return tessary::testing::RunTessary(box.dir, args, opts);
  }

  // A package below `sitePackages`, proved by its own SBOM when `verified`.
  void package(const std::string& sitePackages, const std::string& name, bool verified) const {
    std::string info = sitePackages + "/" + name + "-1.0.dist-info";
    writeFile(info + "/METADATA", "Name: " + name + "\nVersion: 1.0\n");
    writeFile(info + "/sboms/sbom.spdx.json",
              tessary::testing::SpdxJson({verified ? "Tool: orvane-rebuilder" : "Tool: other"}, name));
  }

  // A JAR (a ZIP with a manifest and its Maven coordinates) at `path`,
  // signed by the vendor when asked.
  void jar(const std::string& path, bool signedByVendor) const {
    fs::create_directories(fs::path(path).parent_path());
    tessary::testing::RunPython(
        "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\\n')\n"
        "    z.writestr('META-INF/maven/org.example/lib/pom.properties',\n"
        "               'groupId=org.example\\nartifactId=lib\\nversion=1.0\\n')\n",
        {path});
    if (signedByVendor) box.signDetached(path, box.vendor);
  }

  std::string image(const std::string& layerDir) const {
    std::string out = box.dir.path() + "/image-" + std::to_string(images_++) + ".tar";
    std::string cmd = "'" TESSARY_SOURCE_DIR "/test/image/make-image' '" + out + "' '" + layerDir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return "docker-archive:" + out;
  }

  // Checks that every format and the gate give `want` for `inputs`, and that
  // the counts line says `verified` of `items`.
  void expectOneFigure(const std::vector<std::string>& inputs, double want, int verified, int items) const {
    bool several = inputs.size() > 1;
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), inputs.begin(), inputs.end());
      return run(args);
    };
    RunOutput text = with({several ? "-v" : "-q", "-d"});
    ASSERT_EQ(text.exitCode, 0) << text.out << text.err;
    std::smatch m;
    std::string line = several ? "Overall verification coverage: ([0-9.]+)%" : "Verification Coverage: ([0-9.]+)%";
    ASSERT_TRUE(std::regex_search(text.out, m, std::regex(line))) << text.out;
    // The several-paths text gives one decimal.
    EXPECT_NEAR(std::stod(m[1]), want, several ? 0.05 : 0.005) << text.out;
    TESSARY_GCC12_STRING_FALSE_POSITIVE_BEGIN
    std::string counts = several ? "(" + std::to_string(verified) + " of " + std::to_string(items) + " items built"
                                 : "Verified packages: " + std::to_string(verified) + " of " + std::to_string(items) + "\n";
    TESSARY_GCC12_STRING_FALSE_POSITIVE_END
    EXPECT_THAT(text.out, HasSubstr(counts));

    for (const char* format : {"json", "yaml", "csv"}) {
      SCOPED_TRACE(format);
      RunOutput out = with({"-q", "-o", format});
      ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
      double got = 0;
      if (std::string(format) == "json") got = nlohmann::json::parse(out.out)["artifactVerificationCoverage"].get<double>();
      if (std::string(format) == "yaml") got = YAML::Load(out.out)["artifactVerificationCoverage"].as<double>();
      if (std::string(format) == "csv") {
        std::string row = out.out.substr(out.out.find('\n') + 1);
        row = row.substr(0, row.find('\n'));
        got = std::stod(row.substr(row.rfind(',') + 1));
      }
      EXPECT_NEAR(got, want, 0.005) << out.out;
    }

    // The gate compares the same figure, to two decimals.
    char at[32], above[32];
    std::snprintf(at, sizeof at, "%.2f", want);
    std::snprintf(above, sizeof above, "%.2f", std::round(want * 100) / 100 + 0.01);
    EXPECT_EQ(with({"-q", "-o", "json", "--fail-under", at}).exitCode, 0);
    RunOutput below = with({"-q", "-o", "json", "--fail-under", above});
    EXPECT_EQ(below.exitCode, 2) << below.err;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.2f%%", want);
    EXPECT_THAT(below.err, HasSubstr(std::string("coverage ") + figure + " is below"));
  }

  tessary::testing::SigningSandbox box;
  mutable int images_ = 0;
};

TEST_F(Headline, EveryFormatAndTheGateAgree) {
  // An image judged by its Python packages: 2 of 3.
  std::string a = box.dir.path() + "/layers/a";
  package(a + "/usr/lib/python3.11/site-packages", "good", true);
  package(a + "/usr/lib/python3.11/site-packages", "fine", true);
  package(a + "/usr/lib/python3.11/site-packages", "other", false);
  jar(a + "/app/plain.jar", false);
  // An image without Python: its JARs decide (1 of 2), not the TAR around one.
  std::string b = box.dir.path() + "/layers/b";
  jar(b + "/app/signed.jar", true);
  std::string inner = box.dir.path() + "/inner";
  jar(inner + "/lib/plain.jar", false);
  ASSERT_EQ(std::system(("tar -cf '" + b + "/app/bundle.tar' -C '" + inner + "' lib").c_str()), 0);
  // A virtual environment and a site-packages directory: 1 of 3 each.
  std::string venv = box.dir.path() + "/venv";
  writeFile(venv + "/pyvenv.cfg", "home = /usr/bin\n");
  for (const std::string& sp : {venv + "/lib/python3.11/site-packages", box.dir.path() + "/site-packages"}) {
    package(sp, "good", true);
    package(sp, "other", false);
    package(sp, "third", false);
  }
  // A ZIP holding a signed JAR: the ZIP and its JAR, 1 of 2.
  std::string lib = box.dir.path() + "/zip/lib";
  jar(lib + "/signed.jar", true);
  std::string zip = box.dir.path() + "/bundle.zip";
  ASSERT_EQ(std::system(("cd '" + box.dir.path() + "/zip' && python3 -m zipfile -c '" + zip + "' lib").c_str()), 0);

  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    double want;
    int verified, items;
  } cases[] = {
      {"image, Python packages", {image(a)}, 200.0 / 3, 2, 3},
      {"image, Java artifacts", {image(b)}, 50, 1, 2},
      {"virtual environment", {venv}, 100.0 / 3, 1, 3},
      {"site-packages directory", {box.dir.path() + "/site-packages"}, 100.0 / 3, 1, 3},
      {"ZIP holding a JAR", {zip}, 50, 1, 2},
      {"an environment and a ZIP", {venv, zip}, 40, 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectOneFigure(c.inputs, c.want, c.verified, c.items);
  }
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

// Whatever lies inside a layer is shown where the user finds it, never in the
// run's temporary extraction: two runs print the same detailed text.
TEST_F(Headline, DetailedTextOfAnImageIsTheSameOnEveryRun) {
  std::string l = box.dir.path() + "/layers/d";
  package(l + "/opt/site-packages", "good", true);
  package(l + "/opt/site-packages", "other", false);
  std::string inner = box.dir.path() + "/inner";
  jar(inner + "/lib/lib-1.0.jar", false);
  ASSERT_EQ(std::system(("tar -cf '" + l + "/opt/bundle.tar' -C '" + inner + "' lib").c_str()), 0);
  std::string input = image(l);

  RunOutput first = run({"-d", input});
  RunOutput second = run({"-d", input});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_THAT(first.out, Not(HasSubstr("tessary-image-extraction-")));
  EXPECT_THAT(first.out, Not(HasSubstr("tessary-extract-")));
  EXPECT_THAT(first.out, Not(HasSubstr(box.dir.tmp())));
  EXPECT_THAT(first.out, HasSubstr("Path: " + input + "!/layer-0/opt/site-packages/good\n"));
  EXPECT_THAT(first.out, HasSubstr("Path: " + input + "!/layer-0/opt/bundle.tar!/lib/lib-1.0.jar\n"));
  EXPECT_THAT(box.dir.leftovers(), IsEmpty());
}

}  // namespace
}  // namespace tessary::image
