// Names and versions of wheels: from PEP 427 file names and from the METADATA
// headers read out of real wheels built with zipfile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sstream>

#include "python/wheel.h"
#include "support/python_env.h"
#include "support/testenv.h"

namespace tessary::python {
namespace {

// An empty expected name and version stand for a rejected file name. Underscores in the name
// become hyphens, and a build number joins the version: "my_pkg-1.0-1-py3-none-any.whl" gives
// my-pkg and "1.0-1". Slash, backslash and URL paths are all cut down to the last piece.
TEST(WheelFileName, NamesAndVersions) {
  struct Case {
    const char* path;
    const char* name;
    const char* version;
  } cases[] = {
      {"requests-2.31.0-py3-none-any.whl", "requests", "2.31.0"},
      {"/dl/my_pkg-1.0-1-py3-none-any.whl", "my-pkg", "1.0-1"},
      {"C:\\wheels\\pkg-2.1-cp311-cp311-win_amd64.whl", "pkg", "2.1"},
      {"https://h/simple/pkg-2.1-cp311-cp311-manylinux_2_17_x86_64.whl", "pkg", "2.1"},
      {"pkg-1.0.whl", "", ""},                      // too few pieces
      {"Pkg-1.0-py3-none-any.WHL", "", ""},         // the suffix is compared with case
      {"pkg-1.0-py3-none-any.whl.zip", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = extractPythonPackageInfo(c.path);
    EXPECT_EQ(info.Name, c.name);
    EXPECT_EQ(info.Version, c.version);
  }
  // The suffix alone has no pieces to split and is not a wheel name.
  EXPECT_FALSE(isValidWheelFilename(".whl"));
}

// The last Name wins when it is repeated, and spaces and a carriage return around a value are
// trimmed. A header counts only with its exact capitals and a space after the colon, so
// "Name:requests" and "name: requests" are both treated as missing.
TEST(WheelMetadata, HeadersBeforeTheFirstEmptyLine) {
  struct Case {
    const char* text;
    const char* name;  // nullptr: fails with `error`
    const char* version;
    const char* error;
  } cases[] = {
      {"Metadata-Version: 2.1\nName: requests\nVersion: 2.31.0\n\nbody", "requests", "2.31.0", nullptr},
      {"Name:  spaced  \r\nVersion: 1.0\r\n", "spaced", "1.0", nullptr},
      {"Name: first\nName: second\nSummary: x\nVersion: 3\n", "second", "3", nullptr},
      {"Name: late\n\nVersion: 1.0\n", nullptr, nullptr, "missing Name or Version in METADATA"},
      {"Name:requests\nVersion: 1.0\n", nullptr, nullptr, "missing Name or Version in METADATA"},
      {"name: requests\nVersion: 1.0\n", nullptr, nullptr, "missing Name or Version in METADATA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    auto info = parseMetadataFile(in);
    if (c.name) {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->Name, c.name);
      EXPECT_EQ(info->Version, c.version);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), c.error);
    }
  }
  // Valid Name and Version lines follow the 70000-byte line, so the error shows that an overlong
  // line stops the reading and is not skipped.
  std::istringstream longLine("Summary: " + std::string(70000, 'x') + "\nName: a\nVersion: 1\n");
  auto tooLong = parseMetadataFile(longLine);
  ASSERT_FALSE(tooLong);
  EXPECT_THAT(tooLong.error().message(), ::testing::StartsWith("error reading METADATA: "));
}

TEST(WheelMetadata, ReadFromTheArchive) {
  testing::TestDir dir;
  // "renamed.whl" holds neither name nor version, so both must come from METADATA, and the name
  // keeps its dot and capitals there.
  auto wheel = testing::BuildWheel(dir.path(), {"Zope.Interface", "5.0", "", ""}, "renamed.whl");
  auto info = extractPythonPackageInfoFromWheel(wheel);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->coordinates(), "Zope.Interface==5.0");

  auto notZip = dir.write("broken.whl", "not a zip");
  auto broken = extractPythonPackageInfoFromWheel(notZip);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("failed to open wheel file: "));

  // A readable archive without METADATA has its own message, distinct from that of a file that is
  // no zip at all.
  testing::RunPython("import zipfile, sys; zipfile.ZipFile(sys.argv[1], 'w').writestr('pkg/__init__.py', '')",
                     {dir.path() + "/empty.whl"});
  auto none = extractPythonPackageInfoFromWheel(dir.path() + "/empty.whl");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no METADATA file found in wheel");
}

// The name the wheel format gives a wheel, from its own METADATA and WHEEL:
// for every real wheel of this machine it is its own file name (the name part
// normalised), and a renamed copy still gets it.
TEST(WheelMetadata, FileNameFromTheWheelItself) {
  testing::TestDir dir;
  // Unlike coordinates(), the file name uses the normalised form: Zope.Interface becomes
  // zope_interface.
  auto renamed = testing::BuildWheel(dir.path(), {"Zope.Interface", "5.0", "", ""}, "renamed.whl");
  auto named = wheelFileNameFromMetadata(renamed);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(*named, "zope_interface-5.0-py3-none-any.whl");

  // The build number goes between version and tags. The two Tag lines differ only in platform, so
  // they share one cp311-cp311 and their platforms are joined with a dot.
  testing::RunPython(
      "import zipfile, sys\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('demo_pkg-1.0.dist-info/METADATA', 'Name: demo-pkg\\nVersion: 1.0\\n')\n"
      "    z.writestr('demo_pkg-1.0.dist-info/WHEEL', 'Wheel-Version: 1.0\\nBuild: 2\\nTag: cp311-cp311-manylinux_2_17_x86_64\\n'\n"
      "               'Tag: cp311-cp311-manylinux2014_x86_64\\n')\n",
      {dir.path() + "/copy.whl"});
  auto multi = wheelFileNameFromMetadata(dir.path() + "/copy.whl");
  ASSERT_TRUE(multi) << multi.error().message();
  EXPECT_EQ(*multi, "demo_pkg-1.0-2-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl");

  std::vector<std::string> real;
  std::vector<std::string> roots = {"/usr/share/python-wheels", "/usr/lib/google-cloud-sdk"};
  if (const char* home = std::getenv("HOME")) roots.push_back(std::string(home) + "/.pyenv/versions");
  // A root that is missing or unreadable sets ec and contributes nothing; an error during the walk
  // ends that root only, keeping the wheels already found.
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".whl" && isValidWheelFilename(it->path().filename()))
        real.push_back(it->path());
  }
  // Only the part before the first hyphen is normalised, the rest must match byte for byte:
  // "Foo.Bar-1.0-py3-none-any.whl" is expected as "foo_bar-1.0-py3-none-any.whl".
  for (const auto& path : real) {
    std::string own = std::filesystem::path(path).filename();
    auto dash = own.find('-');
    std::string normalised;
    for (char c : own.substr(0, dash)) {
      bool separator = c == '-' || c == '_' || c == '.';
      if (separator && !normalised.empty() && normalised.back() == '_') continue;
      normalised += separator ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto got = wheelFileNameFromMetadata(path);
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    EXPECT_EQ(*got, normalised + own.substr(dash)) << path;
  }
  // The loop above also passes when no wheel was found, so the count shows whether this part
  // tested anything.
  std::printf("real wheels named from their metadata: %zu\n", real.size());
}

}  // namespace
}  // namespace tessary::python
