// Coordinates read from JARs the tests build (pom.properties, pom.xml,
// manifests, file names, the local repository) and from the JARs Debian
// installs, whose own pom.properties is the truth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "../archives/builders.h"
#include "java/local_repository.h"
#include "java/maven_extractor.h"
#include "support/http_server.h"
#include "support/testenv.h"

namespace tessary::java {
namespace {

// Standard output of a command (the test's own reading of archives).
std::string RunCommand(const std::vector<std::string>& args) {
  std::string cmd;
  // The quotes keep blanks in a path together when the shell splits the command. An argument must
  // not contain a single quote itself.
  for (const auto& a : args) cmd += "'" + a + "' ";
  std::string out;
  // A command that cannot be started leaves the output empty, and its exit status is not looked
  // at, so callers see a failure as missing text.
  if (FILE* p = ::popen((cmd + "2>/dev/null").c_str(), "r")) {
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

using archivetest::ZipBuilder;

using ::testing::Contains;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so every test gets its own directory, environment
// settings and unread repository index.
class ExtractorTest : public ::testing::Test {
protected:
  ExtractorTest() {
    // Points the repository lookup at an empty directory of the test; otherwise artifacts in the
    // user's own repository could complete coordinates that a test expects to stay incomplete.
    env_.set("MAVEN_REPO_LOCAL", dir_.path() + "/m2");
    // The directory has to exist, since a missing root is reported as an error by the search.
    std::filesystem::create_directories(dir_.path() + "/m2");
  }

  std::string jar(const std::string& name, const ZipBuilder& zip) { return zip.write(dir_.path() + "/" + name); }

  // The outcome as "coordinates|error" ("none" when there are none).
  std::string extract(const std::string& path, Transcript* log = nullptr) {
    Transcript quiet(false);
    auto out = ExtractMavenCoordinates(path, repository_, log ? *log : quiet);
    // Both halves can be filled: incomplete coordinates come with an error, as in "::1.0|could not
    // extract...". A clean success ends in a bare "|".
    return (out.coordinates ? out.coordinates->String() : "none") + "|" + out.error.message();
  }

  testing::TestDir dir_;
  testing::ScopedEnv env_;
  LocalRepositoryIndex repository_;
};

// The project has no groupId of its own, so the parent's is used, while its own version must win
// over the parent's 7. The dependency's groupId is nested deeper and must not be taken for the
// project's.
const char* kPomWithParent = R"(<?xml version="1.0"?>
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <parent><groupId>org.parent</groupId><artifactId>parent-pom</artifactId><version>7</version></parent>
  <artifactId>child</artifactId>
  <version>${revision}</version>
  <dependencies><dependency><groupId>not.me</groupId></dependency></dependencies>
</project>)";

TEST_F(ExtractorTest, SourcesInOrderOfPrecedence) {
  struct Case {
    const char* name;
    ZipBuilder zip;
    const char* file;
    const char* want;
  } cases[] = {
      {"pom.properties with blanks, comments and a second entry",
       ZipBuilder()
           .add("META-INF/maven/x/empty/pom.properties", "# nothing here\nfoo=bar\n")
           .add("META-INF/maven/org.example/lib/pom.properties",
                "#Generated\r\ngroupId = org.example\r\nartifactId=lib\nversion= 1.2 \nnot a pair\n")
           .add("META-INF/maven/org.example/lib/pom.xml",
                "<project><groupId>org.other</groupId><artifactId>lib</artifactId><version>9</version></project>"),
       "renamed.jar", "org.example:lib:1.2|"},
      {"pom.xml with a parent and a placeholder",
       ZipBuilder().add("META-INF/maven/org.parent/child/pom.xml", kPomWithParent), "x.jar", "org.parent:child:revision|"},
      {"incomplete pom.xml passed over for the next",
       ZipBuilder()
           .add("META-INF/maven/a/a/pom.xml", "<project><artifactId>a</artifactId></project>")
           .add("META-INF/maven/b/b/pom.xml", "<project><groupId>b</groupId><artifactId>b</artifactId><version>2</version></project>"),
       "x.jar", "b:b:2|"},
      {"a title made for people gives way to the bundle name",
       ZipBuilder().add("META-INF/MANIFEST.MF",
                        "Manifest-Version: 1.0\r\nImplementation-Title: My Library\r\n"
                        "Bundle-SymbolicName: org.apache.commons.lang3;singleton:=true\r\nBundle-Version: 3.1\r\n"),
       "x.jar", "org.apache.commons:lang3:3.1|"},
      {"a free-text title wrapped at 72 bytes gives way to the file name",
       ZipBuilder().add("META-INF/MANIFEST.MF",
                        "Manifest-Version: 1.0\r\nImplementation-Title: ASM, a very small and fast Java bytecode manipulat\r\n"
                        " ion framework\r\nImplementation-Version: 9.7.1\r\nImplementation-Vendor-Id: org.ow2.asm\r\n"),
       "asm-9.7.1.jar", "org.ow2.asm:asm:9.7.1|"},
      {"continuation lines joined, per-entry sections not read",
       ZipBuilder().add("META-INF/MANIFEST.MF",
                        "Manifest-Version: 1.0\nImplementation-Vendor-Id: org.example.a-very-long-gr\n oup\n"
                        "Implementation-Title: lib\n\nName: org/example/\nImplementation-Version: 9\n"),
       "x-2.0.jar", "org.example.a-very-long-group:lib:2.0|"},
      {"a shaded JAR's own pom.properties is the one that names the file",
       ZipBuilder()
           .add("META-INF/maven/commons-codec/commons-codec/pom.properties", "groupId=commons-codec\nartifactId=commons-codec\nversion=1.15\n")
           .add("META-INF/maven/org.apache.maven.wagon/wagon-http/pom.properties",
                "groupId=org.apache.maven.wagon\nartifactId=wagon-http\nversion=3.5.3\n"),
       "wagon-http-3.5.3-shaded.jar", "org.apache.maven.wagon:wagon-http:3.5.3|"},
      {"else the one the manifest's group holds alone",
       ZipBuilder()
           .add("META-INF/MANIFEST.MF", "Implementation-Vendor-Id: org.own\n")
           .add("META-INF/maven/com.fasterxml/jackson-annotations/pom.properties", "groupId=com.fasterxml\nartifactId=jackson-annotations\nversion=2\n")
           .add("META-INF/maven/org.own/emulator/pom.properties", "groupId=org.own\nartifactId=emulator\nversion=31\n"),
       "renamed.jar", "org.own:emulator:31|"},
      {"bundle name alone", ZipBuilder().add("META-INF/MANIFEST.MF", "Bundle-SymbolicName: org.apache.commons.lang3;x\nBundle-Version: 3\n"),
       "x.jar", "org.apache.commons:lang3:3|"},
      {"file name fills what the metadata lacks",
       ZipBuilder().add("META-INF/maven/g/a/pom.properties", "groupId=com.acme\n"), "commons-io-2.11.0.jar",
       "com.acme:commons-io:2.11.0|"},
      {"nothing at all", ZipBuilder().add("a.class", "x"), "commons-lang3-3.12.0.jar",
       "org.apache.commons:commons-lang3:3.12.0|"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(extract(jar(c.file, c.zip)), c.want) << c.name;
  }
}

// The ".war" name yields no coordinates, which leaves the manifest's version alone: "::1.0". The
// message then lists why both pom sources failed.
TEST_F(ExtractorTest, IncompleteCoordinatesCarryEveryError) {
  std::string path = jar("app-1.0.war", ZipBuilder().add("META-INF/MANIFEST.MF", "Implementation-Version: 1.0\n"));
  EXPECT_EQ(extract(path),
            "::1.0|could not extract complete Maven coordinates from JAR: pom.properties error: could not extract "
            "Maven coordinates from pom.properties; pom.xml error: could not extract Maven coordinates from pom.xml");
  // The prefix is compared because the rest of the message depends on the cause. "none" here means
  // no coordinates object at all, unlike the empty fields of the case above.
  EXPECT_EQ(extract(dir_.write("not-a.jar", "PK garbage")).substr(0, 28), "none|failed to open JAR file");
  EXPECT_EQ(extract(dir_.path() + "/missing.jar").substr(0, 30), "none|failed to access JAR file");
}

TEST_F(ExtractorTest, HostileMetadataIsReadWithinBounds) {
  // An overlong line fails its pom.properties entry (the next is used) and
  // quietly ends a manifest; an entity is never expanded; a huge pom.xml is
  // cut at its limit and then fails to parse.
  std::string longLine(kMaxMetadataLine + 1, 'x');
  // Expanded, &b; would be six times ten letters, 60 in all. It has to stay as the three
  // characters "&b;".
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE project [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>
<project><groupId>&b;</groupId><artifactId>x</artifactId><version>1</version></project>)";
  // The three values come first and the padding sits in a comment, so the cut falls inside the
  // comment and leaves the XML unclosed. Values seen before the cut must not be used.
  std::string big = "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version><!--" +
                    std::string(kMaxPomXMLBytes, ' ') + "--></project>";
  auto path = jar("x.jar", ZipBuilder()
                               .add("META-INF/maven/a/a/pom.properties", "groupId=first\n" + longLine + "\n")
                               .add("META-INF/maven/b/b/pom.properties", "artifactId=second\n")
                               .add("META-INF/maven/b/b/pom.xml", big)
                               .add("META-INF/maven/a/a/pom.xml", laughs)
                               .add("META-INF/MANIFEST.MF", longLine + "\nImplementation-Version: 3\n"));
  Transcript log(true);
  // The failed properties entry takes "groupId=first" with it, and the next one supplies "second".
  // Group and version come from the second pom.xml, where cleaning strips "&b;" to "b". The
  // manifest's version 3 comes after the overlong line and is never reached; version 1 shows
  // nothing leaked from there.
  EXPECT_EQ(extract(path, &log), "b:second:1|");
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Error reading pom.xml: error parsing pom.xml")));
  // Logged before cleaning, hence still with "&" and ";".
  EXPECT_THAT(log.lines(), Contains("Found groupID '&b;' from pom.xml\n"));
  EXPECT_THAT(log.lines(), Contains("Could not extract from MANIFEST.MF: no Maven coordinates found in MANIFEST.MF\n"));
}

// All four sources inside and around the archive are tried even though the first is already
// complete. The file name step adds no line of its own because "lib.jar" has no version, and the
// local repository is not mentioned since nothing is missing.
TEST_F(ExtractorTest, VerboseLinesOfARenamedJar) {
  Transcript log(true);
  auto path = jar("lib.jar", ZipBuilder().add("META-INF/maven/g/a/pom.properties", "groupId=g\nartifactId=a\nversion=1\n"));
  EXPECT_EQ(extract(path, &log), "g:a:1|");
  std::vector<std::string> want = {
      "JAR filename 'lib.jar' doesn't follow Maven naming convention, likely renamed\n",
      "Trying to extract Maven coordinates from pom.properties\n",
      "Found groupID 'g' from pom.properties\n",
      "Found artifactID 'a' from pom.properties\n",
      "Found version '1' from pom.properties\n",
      "Trying to extract Maven coordinates from pom.xml\n",
      "Could not extract from pom.xml: could not extract Maven coordinates from pom.xml\n",
      "Trying to extract Maven coordinates from MANIFEST.MF\n",
      "Could not extract from MANIFEST.MF: MANIFEST.MF not found in JAR\n",
      "Trying to extract Maven coordinates from filename\n",
      "Sanitized coordinates: g:a:1\n",
      "Maven coordinates complete: g:a:1\n",
      "Sources: groupID from pom.properties, artifactID from pom.properties, version from pom.properties\n",
      "Successfully extracted metadata from renamed JAR using internal files\n",
  };
  // The full list is compared, so an added, dropped or reordered log line fails the test.
  EXPECT_EQ(log.lines(), want);
}

TEST_F(ExtractorTest, LocalRepositoryCompletesCoordinates) {
  const std::string repo = dir_.path() + "/m2";
  // ".war" names carry no coordinates of their own, so the repository decides.
  dir_.write("m2/org/x/lib/1.0/lib.jar", "");           // does not start with lib-1.0: no coordinates
  dir_.write("m2/a/tool/9/tool-2.1.war", "");           // first in walk order, but not named after 9
  dir_.write("m2/com/acme/tool/2.1/tool-2.1.war", "");  // the answer
  dir_.write("m2/zz/tool/2.1/tool-2.1.war", "");        // also fits, walked later
  auto tool = jar("tool-2.1.war", ZipBuilder().add("a.class", "x"));
  Transcript log(true);
  // The first search walks the repository, so the files above must be written before this call.
  // Three files share the name, but the one under version 9 would have to start with "tool-9"; of
  // the two that fit, the first in walk order is taken.
  EXPECT_EQ(extract(tool, &log), "com.acme:tool:2.1|");
  EXPECT_THAT(log.lines(), Contains("Found 3 matches for tool-2.1.war in local Maven repository\n"));
  EXPECT_THAT(extract(jar("lib.jar", ZipBuilder().add("a.class", "x"))),
              HasSubstr("|could not extract complete Maven coordinates from JAR"));

  // The walk happened once: a file added later is not seen by this index.
  dir_.write("m2/org/y/late/1/late-1.war", "");
  // The file is laid out correctly and would give org.y:late:1 in a fresh walk, so the empty
  // fields prove that the index was reused.
  EXPECT_THAT(extract(jar("late-1.war", ZipBuilder().add("a.class", "x"))), HasSubstr("::|could not extract"));
}

// The steps build on each other: first HOME replaces the missing override, then HOME is removed as
// well and the root can no longer be worked out.
TEST_F(ExtractorTest, RepositoryRootFromTheEnvironment) {
  env_.unset("MAVEN_REPO_LOCAL").set("HOME", dir_.path() + "/home");
  EXPECT_EQ(LocalMavenRepositoryRoot().value(), dir_.path() + "/home/.m2/repository");
  Transcript log(true);
  // Nothing has created this home folder, so the search must fail with the path it tried, not
  // return an empty list of matches.
  auto found = repository_.Search("/x/lib.jar", log);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "local Maven repository not found at " + dir_.path() + "/home/.m2/repository");
  env_.unset("HOME");
  EXPECT_THAT(LocalMavenRepositoryRoot().error().message(), HasSubstr("failed to get home directory"));
}

// The JARs of this machine (JDK, Debian's Java libraries, Maven's own):
// wherever a JAR holds exactly one pom.properties, its cleaned values are
// what the extraction must find.
TEST_F(ExtractorTest, RealJarsMatchTheirOwnPomProperties) {
  std::vector<std::string> jars;
  for (const char* root : {"/usr/share/java", "/usr/share/maven-repo", "/usr/share/maven/lib", "/usr/lib/jvm"}) {
    // A root that is not installed sets the error code and its loop does not start, so the test
    // runs on machines with just some of these folders.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Symbolic links to files count as regular files here, so a library reachable under two
      // names is checked under both.
      if (it->is_regular_file() && it->path().extension() == ".jar") jars.push_back(it->path());
    }
  }
  if (jars.empty()) GTEST_SKIP() << "no Java archives installed";
  int compared = 0;
  for (const auto& path : jars) {
    // The truth, read by unzip rather than by the code under test.
    auto list = RunCommand({"unzip", "-Z1", path});
    std::vector<std::string> props;
    std::istringstream names(list);
    for (std::string n; std::getline(names, n);)
      if (n.rfind("META-INF/maven/", 0) == 0 && n.size() > 15 && n.ends_with("/pom.properties")) props.push_back(n);
    // Archives that bundle other libraries carry several pom.properties, and then none of them can
    // be called the truth.
    if (props.size() != 1) continue;
    std::istringstream text(RunCommand({"unzip", "-p", path, props[0]}));
    MavenCoordinates truth;
    for (std::string line; std::getline(text, line);) {
      // The first "=" divides the line, so a value may contain further ones.
      auto eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      // Keys are compared untrimmed. A file written as "groupId = x" therefore sets nothing and is
      // left out by the completeness check below.
      if (key == "groupId") truth.GroupID = value;
      if (key == "artifactId") truth.ArtifactID = value;
      if (key == "version") truth.Version = value;
    }
    if (!truth.complete()) continue;
    // The truth goes through the same cleaning as the extracted values, or a version with a
    // placeholder would differ. The bare "|" also demands that no error was reported.
    EXPECT_EQ(extract(path), sanitizeCoordinates(truth).String() + "|") << path;
    ++compared;
  }
  // Guards against a test that passes because every archive was skipped: at least 11 must really
  // have been compared.
  EXPECT_GT(compared, 10);
}

// Debian's Maven layout (/usr/share/maven-repo/<group>/<artifact>/<version>/,
// each JAR a link to /usr/share/java) is the truth for the JARs that do not
// carry exactly one pom.properties: their coordinates come from the manifest,
// the other pom.properties and the file name.
TEST_F(ExtractorTest, DebianJarsWithoutOnePomPropertiesMatchTheirMavenLayout) {
  const std::filesystem::path root = "/usr/share/maven-repo";
  std::error_code ec;
  std::vector<std::pair<std::string, MavenCoordinates>> cases;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".jar") continue;
    auto rel = it->path().lexically_relative(root);
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    if (parts.size() < 4 || parts[parts.size() - 2] == "debian") continue;
    const std::string& artifact = parts[parts.size() - 3];
    const std::string& version = parts[parts.size() - 2];
    if (parts.back() != artifact + "-" + version + ".jar") continue;  // classifiers
    std::string group;
    for (size_t i = 0; i + 3 < parts.size(); ++i) group += (group.empty() ? "" : ".") + parts[i];
    std::error_code broken;
    std::string target = std::filesystem::canonical(it->path(), broken).string();
    if (broken || target.rfind("/usr/share/java/", 0) != 0) continue;
    auto list = RunCommand({"unzip", "-Z1", target});
    int props = 0;
    std::istringstream names(list);
    for (std::string n; std::getline(names, n);)
      if (n.rfind("META-INF/maven/", 0) == 0 && n.ends_with("/pom.properties")) ++props;
    if (props == 1) continue;  // the test above holds those to their own file
    cases.push_back({target, MavenCoordinates{group, artifact, version}});
  }
  if (cases.empty()) GTEST_SKIP() << "no Debian Maven layout on this machine";
  // Most of what is left is Debian's own (versions "3.x" and "0.x", groups
  // that nothing in the JAR names), so the figure is reported, not pinned;
  // what must hold is that each JAR was read.
  int right = 0;
  for (const auto& [path, truth] : cases) {
    std::string got = extract(path);
    if (got == truth.String() + "|") ++right;
    else std::printf("  %s: %s, layout says %s\n", path.c_str(), got.c_str(), truth.String().c_str());
    EXPECT_NE(got.rfind("none|", 0), 0u) << path << " could not be read";
  }
  std::printf("Debian JARs without one pom.properties: %d of %zu right\n", right, cases.size());
}

}  // namespace
}  // namespace tessary::java
