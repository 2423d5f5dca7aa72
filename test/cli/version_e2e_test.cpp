// The version command in both of its forms, through the built binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/testenv.h"

using namespace tessary::testing;

TEST(Version, JsonCarriesTheFactsOfTheTextForm) {
  TestDir dir;
  auto text = RunTessary(dir, {"version"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  for (const std::string format : {"json", "JSON"}) {
    auto r = RunTessary(dir, {"version", "-o", format});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"compiler", "platform", "revision", "version"}));  // sorted by nlohmann
    EXPECT_EQ(r.out.substr(0, 16), "{\n  \"version\": \"") << "keys in the published order";
    // The same facts as the sentence "Tessary version V (R)\n  built with C on P\n".
    std::string expected = "Tessary version " + doc.value("version", "") + " (" + doc.value("revision", "") +
                           ")\n  built with " + doc.value("compiler", "") + " on " + doc.value("platform", "") + "\n";
    EXPECT_EQ(text.out, expected);
    EXPECT_EQ(doc.value("version", ""), "0.4.0");
  }
  EXPECT_EQ(RunTessary(dir, {"version", "-o", "TEXT"}).out, text.out);
  // A format it does not write is refused, not answered in text a script
  // would then fail to parse.
  for (const std::string format : {"yaml", "xml", ""}) {
    SCOPED_TRACE(format);
    auto r = RunTessary(dir, {"version", "--output=" + format});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: unknown format \"" + format + "\" for version -o: choose text or json\n"),
              std::string::npos)
        << r.err;
  }
}

// The HTTP and TAR libraries (and the dozens they bring) are loaded when a
// run first needs them, not by every start.
TEST(Version, AStartLoadsNeitherTheHttpNorTheTarLibrary) {
  TestDir dir;
  RunOptions opts;
  opts.env["LD_DEBUG"] = "files";
  auto r = RunTessary(dir, {"version"}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_NE(r.err.find("libc.so.6"), std::string::npos) << "the loader's trace is missing: " << r.err;
  EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libarchive"), std::string::npos) << r.err;
}
