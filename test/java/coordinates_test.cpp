// Coordinates spelled by names and paths, the group ids inferred from
// artifact names, and the cleaning rules.
#include <gtest/gtest.h>

#include <string>

#include "java/coordinates.h"

namespace tessary::java {
namespace {

// Checks the string rules that turn file names and repository paths into Maven coordinates,
// without opening an archive. This helper flattens an optional result to "group:artifact:version"
// or "none", so a table can hold one expected string per row. File names carry no group, so that
// route goes through group inference, whose rules are tested separately by the line they log.
// Repository paths take the group from their folders instead.
std::string show(const std::optional<MavenCoordinates>& c) { return c ? c->String() : "none"; }

// The version starts at the first hyphen followed by a digit: "commons-lang3-3.12.0" passes over
// "-lang3", and "a-1-2-3" splits into "a" and "1-2-3". The group is then inferred from the
// artifact, so "my-lib" gives "org.my".
TEST(Coordinates, FromFileName) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"commons-lang3-3.12.0.jar", "org.apache.commons:commons-lang3:3.12.0"},
      {"guava-31.1-jre.jar", "com.google.guava:guava:31.1-jre"},
      {"my-lib-2.0.jar", "org.my:my-lib:2.0"},
      {"tool-1.0.jar", "unknown:tool:1.0"},
      {"spring-core-5.3.9.RELEASE.jar", "none"},  // ".RELEASE" is no "-qualifier"
      {"spring-core-5.3.9-RELEASE.jar", "org.springframework:spring-core:5.3.9-RELEASE"},
      {"jakarta.servlet-api-6.0.0.jar", "jakarta.servlet-api:jakarta.servlet-api:6.0.0"},
      {"mockito-core-4.0.0.jar", "org.mockito:mockito-core:4.0.0"},
      {"httpclient-4.5.jar", "org.apache.httpcomponents:httpclient:4.5"},
      {"junit-4.13.2.jar", "junit:junit:4.13.2"},
      {"junit-jupiter-5.9.jar", "org.junit:junit-jupiter:5.9"},  // "junit" is well known only as the whole id
      {"app-1.0.war", "none"},                      // only ".jar" is removed
      {"lib.jar", "none"},
      {"a-1-2-3.jar", "unknown:a:1-2-3"},           // the leftmost version wins
      {"x-1.0.JAR", "none"},
  };
  for (const auto& c : cases) {
    Transcript log(false);
    EXPECT_EQ(show(coordinatesFromFilename(c.name, log)), c.want) << c.name;
  }
}

TEST(Coordinates, HostileNameIsMatchedInLinearTime) {
  // A backtracking matcher takes exponential time on this; RE2 does not.
  std::string name = "a-" + std::string(200000, '1') + "." + std::string(100000, '-') + "!.jar";
  Transcript log(false);
  EXPECT_EQ(show(coordinatesFromFilename(name, log)), "none");
}

// Rules are tried from specific to general: well-known patterns, additional ones, the first part
// of a hyphenated name, then "unknown". A match may ignore case ("Apache") or lie inside the name
// ("my-spring-thing"). For jakarta names the first two dotted parts form the group:
// "jakarta.ws.rs.api" gives "jakarta.ws".
TEST(Coordinates, InferredGroupNamesItsRule) {
  struct Case {
    const char* artifact;
    const char* group;
    const char* line;
  } cases[] = {
      {"Apache", "org.apache", "Inferred groupID 'org.apache' from well-known pattern\n"},
      {"my-spring-thing", "org.springframework", "Inferred groupID 'org.springframework' from well-known pattern\n"},
      {"slf4j-api", "org.slf4j", "Inferred groupID 'org.slf4j' from well-known pattern\n"},
      {"log4j-core", "org.apache.logging.log4j", "Inferred groupID 'org.apache.logging.log4j' from well-known pattern\n"},
      {"jackson-databind", "com.fasterxml.jackson.core",
       "Inferred groupID 'com.fasterxml.jackson.core' from well-known pattern\n"},
      {"junit", "junit", "Inferred groupID 'junit' from well-known pattern\n"},
      {"jakarta.ws.rs.api", "jakarta.ws", "Inferred groupID 'jakarta.ws' from well-known pattern\n"},
      {"testng", "org.testng", "Inferred groupID 'org.testng' from additional pattern\n"},
      {"gson", "com.google.code.gson", "Inferred groupID 'com.google.code.gson' from additional pattern\n"},
      {"hamcrest-core", "org.hamcrest", "Inferred groupID 'org.hamcrest' from additional pattern\n"},
      {"foo-bar", "org.foo", "Inferred groupID 'org.foo' from artifactID (compound name)\n"},
      {"foo", "unknown", "Using default groupID 'unknown'\n"},
  };
  for (const auto& c : cases) {
    // A new log for each row keeps the count below at one.
    Transcript log(true);
    EXPECT_EQ(inferGroupID(c.artifact, log), c.group) << c.artifact;
    // Exactly one rule may report. ASSERT is needed because the next line reads element 0.
    ASSERT_EQ(log.lines().size(), 1u) << c.artifact;
    EXPECT_EQ(log.lines()[0], c.line);
  }
}

// The three cleaners treat blanks differently: inner ones become dots in a group and hyphens in an
// artifact, and vanish from a version. An underscore turns into a dot in a group but is kept in
// the other two. Other characters are dropped, non-ASCII bytes included, which is how
// "${revision}" becomes "revision".
TEST(Coordinates, Cleaning) {
  EXPECT_EQ(sanitizeGroupID(" Apache Software Foundation "), "Apache.Software.Foundation");
  EXPECT_EQ(sanitizeGroupID("ApacheSoftwareFoundation"), "org.apache");
  EXPECT_EQ(sanitizeGroupID(" TheApacheSoftwareFoundation"), "org.apache");
  EXPECT_EQ(sanitizeGroupID("org.spring.framework"), "org.springframework");
  EXPECT_EQ(sanitizeGroupID("org_example/x\xc3\xa9"), "org.examplex");
  EXPECT_EQ(sanitizeArtifactID("My Library"), "My-Library");
  EXPECT_EQ(sanitizeArtifactID("lib_x.y;z"), "lib_x.yz");
  EXPECT_EQ(sanitizeVersion("${revision}"), "revision");
  EXPECT_EQ(sanitizeVersion(" 1.0 beta_2 "), "1.0beta_2");
  EXPECT_EQ(sanitizeVersion(""), "");
}

// A true answer does not promise coordinates: "app-1.0.war" passes here, yet
// coordinatesFromFilename gives none for it. A "v" before the version is accepted when a dotted
// number follows, so "tool-v2.0.ear" passes and "tool-v2.ear" does not.
TEST(Coordinates, LooksLikeMavenArtifact) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"commons-lang3-3.12.0.jar", true}, {"guava-31.1-jre.jar", true}, {"app-1.0.war", true},
      {"lib.jar", false},                 {"1.0-lib.jar", false},       {"my-lib.jar", false},
      {"a-b-c.jar", false},               {"x-1.0.zip", false},         {"x-1.0.JAR", false},
      {"tool-v2.ear", false},             {"tool-v2.0.ear", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeMavenArtifact(c.name), c.want) << c.name;
}

TEST(Coordinates, RepositoryPaths) {
  EXPECT_EQ(show(parseMavenURLPath("org/apache/commons/commons-lang3/3.12.0/commons-lang3-3.12.0.jar")),
            "org.apache.commons:commons-lang3:3.12.0");
  // Read from the end, a path is file, version and artifact, and the rest is the group. Three
  // elements leave nothing for the group.
  EXPECT_EQ(show(parseMavenURLPath("x/1.0/x-1.0.jar")), "none");
  EXPECT_EQ(show(parseMavenURLPath("g/a/1/anything")), "g:a:1");  // the file name is not checked here

  // The base folder may end in a slash or not. Unlike parseMavenURLPath, this one wants the file
  // to start with artifact and version, so "lib.jar" under lib/1.0 is refused.
  EXPECT_EQ(show(extractCoordinatesFromMavenPath("/repo/org/x/lib/1.0/lib-1.0.jar", "/repo/")), "org.x:lib:1.0");
  EXPECT_EQ(show(extractCoordinatesFromMavenPath("/repo/org/x/lib/1.0/lib.jar", "/repo")), "none");
  EXPECT_EQ(show(extractCoordinatesFromMavenPath("/repo/lib/1.0/lib-1.0.jar", "/repo")), "none");  // no group
  EXPECT_EQ(show(extractCoordinatesFromMavenPath("/other/org/x/lib/1.0/lib-1.0.jar", "/repo")), "none");
  EXPECT_EQ(show(extractCoordinatesFromMavenPath("rel/org/x/lib/1.0/lib-1.0.jar", "/repo")), "none");
}

}  // namespace
}  // namespace tessary::java
