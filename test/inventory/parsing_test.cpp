// What the generators read out of names, paths and answers, case by case.
#include <gtest/gtest.h>

#include "inventory/file.h"
#include "inventory/generic.h"
#include "inventory/jfrog.h"
#include "inventory/python_names.h"
#include "platform/document.h"

using namespace tessary;
using namespace tessary::inventory;

// Feeds fixed names, paths, JSON and HTML to the inventory parsers and compares whole results or
// exact error texts. The table-driven tests mark a refusal by an empty field in the row, which
// picks the branch that checks the message; otherwise the parsed value is compared in full.
// SCOPED_TRACE attaches the row's input to a failure, since the assertions in a loop share their
// lines. The last test turns to output: it builds the same document by two routes and demands
// equal bytes. The tests share no state, so their order does not matter.
TEST(InventoryParsing, MavenCoordinatesFromHitPaths) {
  struct Case {
    std::string folder, name;
    Record want;  // empty: too short
  } cases[] = {
      {"com/acme/app/1.0", "app-1.0.jar",
       {{"groupId", "com.acme"}, {"artifactId", "app"}, {"version", "1.0"}, {"extension", "jar"},
        {"path", "com/acme/app/1.0/app-1.0.jar"}}},
      {"maven-local/com/acme/app/1.0", "app-1.0.war",
       {{"groupId", "com.acme"}, {"artifactId", "app"}, {"version", "1.0"}, {"extension", "war"},
        {"path", "maven-local/com/acme/app/1.0/app-1.0.war"}}},
      // Only with four elements or more is a repository folder dropped.
      {"releases/app/1.0", "app-1.0.jar",
       {{"groupId", "releases"}, {"artifactId", "app"}, {"version", "1.0"}, {"extension", "jar"},
        {"path", "releases/app/1.0/app-1.0.jar"}}},
      {"/org/x/lib/2.0-SNAPSHOT", "lib-2.0-20240101.101010-7.jar",
       {{"groupId", "org.x"}, {"artifactId", "lib"}, {"version", "2.0-SNAPSHOT"}, {"extension", "jar"},
        {"path", "/org/x/lib/2.0-SNAPSHOT/lib-2.0-20240101.101010-7.jar"}}},
      // A snapshot file that does not carry a timestamp keeps the folder's version.
      {"org/x/lib/2.0-SNAPSHOT", "lib-2.0-SNAPSHOT.jar",
       {{"groupId", "org.x"}, {"artifactId", "lib"}, {"version", "2.0-SNAPSHOT"}, {"extension", "jar"},
        {"path", "org/x/lib/2.0-SNAPSHOT/lib-2.0-SNAPSHOT.jar"}}},
      {"org/x/lib/1.0", "README",
       {{"groupId", "org.x"}, {"artifactId", "lib"}, {"version", "1.0"}, {"extension", "jar"},
        {"path", "org/x/lib/1.0/README"}}},
      {".", "a.jar", {}},
      {"a/b", "b.jar", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.name);
    // Version and artifact come from the last two folder elements, not from the file: a
    // timestamped snapshot still gives 2.0-SNAPSHOT. From the file comes just the extension, with
    // "jar" for a name that has none, such as README. "path" keeps the input as given, leading
    // slash included.
    auto got = parseMavenCoordinatesFromPath(c.folder, c.name);
    if (c.want.fields().empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "path is too short to contain Maven coordinates: " + c.folder + "/" + c.name);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // Comparing the complete record also catches a field that should not be there.
      EXPECT_EQ(got->fields(), c.want.fields());
    }
  }
}

// A name is lowercased, its dots and underscores become hyphens and outer ones are dropped, so
// "__odd__" gives "odd". A version keeps an rc or b suffix but loses ".post1". One without a dot
// is refused, as is a name with a directory in front.
TEST(InventoryParsing, PythonFileNames) {
  struct Case {
    std::string file, name, version, type;  // name empty: refused
  } cases[] = {
      {"requests-2.31.0-py3-none-any.whl", "requests", "2.31.0", "wheel"},
      {"Flask_Login-0.6.3.tar.gz", "flask-login", "0.6.3", "sdist"},
      {"pkg-1.0.post1.tar.gz", "pkg", "1.0", "sdist"},
      {"My_Package.Name-1.2rc1-py3-none-any.whl", "my-package-name", "1.2rc1", "wheel"},
      {"zope.interface-6.0b2.tar.gz", "zope-interface", "6.0b2", "sdist"},
      {"__odd__-1.0.whl", "odd", "1.0", "wheel"},
      {"tool-latest.tar.gz", "", "", ""},
      {"tool-1.tar.gz", "", "", ""},
      {"pkg-1.0.zip", "", "", ""},
      {"dir/pkg-1.0.whl", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = extractPythonPackageInfo(c.file);
    if (c.name.empty()) {
      // ASSERT returns from the test at the first row that goes wrong, so error() is not asked of
      // a successful result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "could not parse Python package info from filename: " + c.file);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (Record{{"name", c.name}, {"version", c.version}, {"type", c.type}}));
  }
}

// A null is taken as "nothing" at the top level and for "results", while a null inside the array
// still counts as a hit, hence 2 in the fourth row. Offsets in parse errors are zero-based bytes:
// {"results":[ is 12 bytes long, so the input ends at offset 12. In the "size":01 row the 0 is a
// complete number and offset 21 is the 1 after it.
TEST(InventoryParsing, AQLAnswerShapes) {
  struct Case {
    std::string body;
    size_t hits;
    std::string error;
  } cases[] = {
      {R"({"results":[{"repo":"r","path":"p","name":"n","size":1,"extra":{"deep":[1,{"name":5}]}}],"range":{"total":1}})",
       1, ""},
      {"null", 0, ""},
      {R"({"results":null})", 0, ""},
      {R"({"results":[null,{"repo":null}]})", 2, ""},
      {R"({"range":{"total":0}})", 0, ""},
      {R"([])", 0, "cannot decode JSON array into an AQL response"},
      {R"({"results":{}})", 0, "cannot decode JSON object into the \"results\" array"},
      {R"({"results":[{"name":["x"]}]})", 0, "cannot decode JSON array into the text \"name\" of result 0"},
      {R"({"results":[1]})", 0, "cannot decode JSON number into an AQL result"},
      {R"({"results":[)", 0, "parse error at offset 12: unexpected end of input"},
      {R"({"results":[]} x)", 0, "invalid character after the top-level value"},
      {R"({"results":[{"size":01}]})", 0, "parse error at offset 21: expected ',' or '}'"},
      {R"({"results":[{"name":"a\x"}]})", 0, "parse error at offset 23: invalid escape in string"},
      {"{\"results\":[{\"name\":\"a\nb\"}]}", 0, "parse error at offset 22: control character in string"},
      {R"({"results":[{"name":}]})", 0, "parse error at offset 20: invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ParseAQLResponse(c.body);
    // An empty error text means the body must parse; the hit count is compared in that case alone.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.hits);
  }
  // Relies on the first row being the one with the nested "name":5. It has parsed in the loop
  // above, or the ASSERT there would have ended the test.
  auto one = ParseAQLResponse(cases[0].body);
  EXPECT_EQ((*one)[0].Repo + (*one)[0].Path + (*one)[0].Name, "rpn") << "nested members do not overwrite the hit";
  // Covers a two-byte character, a surrogate pair that joins into one four-byte character, and a
  // lone surrogate that becomes U+FFFD (ef bf bd). The lone surrogate in the unknown member
  // "name2" must not fail the answer either.
  auto escaped = ParseAQLResponse(R"({"results":[{"name":"a\u00e9\ud83d\ude00\ud800b\/\"\\","name2":"\ud800"}]})");
  ASSERT_TRUE(escaped) << escaped.error().message();
  // The literal is split after \xbd because b is a hex digit and would otherwise be read as part
  // of that escape.
  EXPECT_EQ((*escaped)[0].Name, "a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd" "b/\"\\");
}

TEST(InventoryParsing, ListingLinks) {
  const std::string html =
      R"(<a href="a-1.0.jar">x</a><a href='b-1.0.jar'>single quotes</a><a href="sub/c-2-1.jar">)"
      R"(<a href="d-1.0.jar.md5"><a href="e-1.0.sha1.jar.sha1"><a HREF="f-1.0.jar">)";
  // Two of the six links survive: href must be lowercase with double quotes, and checksum files
  // are passed over. The group is the folder without its last two elements, but artifact and
  // version come from the file name, split at the last hyphen: "c-2-1" gives "c-2" and "1".
  auto records = JavaRecordsFromListing(html, "/g/h/c/2");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (Record{{"groupId", "g.h"}, {"artifactId", "a"}, {"version", "1.0"}, {"extension", "jar"}}));
  EXPECT_EQ(records[1], (Record{{"groupId", "g.h"}, {"artifactId", "c-2"}, {"version", "1"}, {"extension", "jar"}}));
  // A folder of two elements gives an empty group; of one, nothing.
  EXPECT_EQ(JavaRecordsFromListing(html, "/app/1.0").at(0).get("groupId"), "");
  EXPECT_TRUE(JavaRecordsFromListing(html, "/app").empty());

  // Wheels are put ahead of the source archive although the page lists that first. A version
  // without a dot passes here, unlike in extractPythonPackageInfo.
  EXPECT_EQ(PythonLinksFromListing(R"(<a href="b-1.tar.gz"><a href="a-1.whl"><a href="c-2.whl">)"),
            (std::vector<std::string>{"a-1.whl", "c-2.whl", "b-1.tar.gz"}));
}

// Predefined entities and character references are decoded, so &amp;&#65; gives "&A", while the
// declared &a; stays as three characters of text. The missing version is no error.
TEST(InventoryParsing, MetadataNeverExpandsDefinedEntities) {
  auto m = ParseMavenMetadata(
      "<!DOCTYPE m [<!ENTITY a \"AAAA\">]><m><groupId>&a;&amp;&#65;</groupId><artifactId>x</artifactId></m>");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->groupId, "&a;&A");
}

TEST(InventoryFile, WrittenLikeTheDocumentWriter) {
  const Records hard = {
      Record{{"name", "a<b>&c"}, {"version", "1.0"}, {"path", "x\"y\\z\n\xff"}},
      Record{{"name", "\xe2\x80\xa8"}},
  };
  // The empty list and the list with one empty record cover the brackets and separators that the
  // hard strings do not reach.
  for (const Records& records : {hard, Records{}, Records{Record{}}}) {
    doc::Value artifacts = doc::Value::Array();
    for (const auto& r : records) {
      doc::Value o = doc::Value::Object();
      for (const auto& [k, v] : r.fields()) o.add(k, doc::Value::String(v));
      artifacts.push(std::move(o));
    }
    doc::Value whole = doc::Value::Object();
    whole.add("artifacts", std::move(artifacts))
        .add("ecosystem", doc::Value::String("java"))
        .add("source", doc::Value::String("remote:h/<x>"));
    std::string want = doc::ToJSON(whole);
    want.pop_back();  // no final line feed
    // Byte equality ties both writers together: a change to escaping, spacing or member order in
    // one has to be made in the other.
    EXPECT_EQ(EncodeInventory("java", "remote:h/<x>", records), want);
  }
}
