/*
 * Checks how an input is sorted before its content matters: into an image reference, a kind of
 * remote or local artifact, or an error. Most tests are tables that call the classifiers directly;
 * the last two go through Analyzer::Analyze with files in a temporary directory. Remote and local
 * names go through different functions whose rules differ on letter case and on .tar, so a change
 * to one table does not imply the same change to the other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "analyzer/analyzer.h"
#include "filetypes/filetypes.h"
#include "support/testenv.h"

using namespace tessary;
using namespace tessary::analyzer;

TEST(Dispatch, ImageReferences) {
  struct Case {
    const char* input;
    bool image;
  } cases[] = {
      {"docker-archive:/tmp/img.tar", true}, {"tar:/tmp/img.tar", true}, {"nginx:alpine", true},
      {"localhost/myapp:latest", true}, {"registry.example/repo/app@sha256:abcdef", true},
      {"redis:latest", true}, {"a:", true}, {"C:foo", true},
      {"nginx", false}, {"/tmp/app.jar", false}, {"C:\\tmp\\app.jar", false}, {"C:/tmp/app.jar", false},
      {"localhost:5000/app", false}, {"./dir/app.jar", false},
      {"remote:x.jar", true}, {"remote:https://h/x.jar", false}, {"remote:https://h/a:b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isImageReference(c.input), c.image) << c.input;
}

// Case is ignored for x.WAR but not for the tar suffixes: a.tgz is a Tar, a.TGZ an error whose
// text shows the extension in lower case. The dot in dir.v1/file belongs to the directory, so the
// message ends with an empty extension.
TEST(Dispatch, GuessArtifactType) {
  using K = filetypes::ArtifactKind;
  struct Case {
    const char* name;
    std::optional<K> kind;  // nullopt: error
    const char* error;
  } cases[] = {
      {"remote:https://h/a.jar", K::Java, nullptr}, {"x.WAR", K::Java, nullptr}, {"p.whl", K::PythonWheel, nullptr},
      {"a.tar.gz", K::Tar, nullptr}, {"a.tgz", K::Tar, nullptr}, {"a.zip", K::Zip, nullptr},
      {"a.tar", std::nullopt, "unsupported artifact type for remote analysis: .tar"},
      {"a.TGZ", std::nullopt, "unsupported artifact type for remote analysis: .tgz"},
      {"dir.v1/file", std::nullopt, "unsupported artifact type for remote analysis: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = filetypes::GuessArtifactType(c.name);
    if (c.kind) {
      // ASSERT leaves the test here on an error, because the next line dereferences the value.
      ASSERT_TRUE(k);
      EXPECT_EQ(*k, *c.kind);
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().message(), c.error);
    }
  }
}

TEST(Dispatch, LocalArtifactKind) {
  using K = filetypes::ArtifactKind;
  struct Case {
    const char* name;
    std::optional<K> kind;
  } cases[] = {
      {"a.ZIP", K::Zip},         {"a.tar", K::Tar},          {"a.Tar.Gz", K::Tar},  {"a.tgz", K::Tar},
      {"a.gz", K::Tar},          {"a.jar", K::Java},         {"a.EAR", K::Java},    {"a.war", K::Java},
      {"p.whl", K::PythonWheel}, {"a.apk", K::Apk},          {"a.txt", std::nullopt}, {"README", std::nullopt},
      {"a.zip.txt", std::nullopt}, {"image.oci", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filetypes::LocalArtifactKind(c.name), c.kind);
  }
}

TEST(Dispatch, FileTypeSets) {
  EXPECT_TRUE(filetypes::IsArchiveFile("X.TAR.GZ"));
  EXPECT_TRUE(filetypes::IsArchiveFile("lib/a.Jar"));
  // A bare .gz is not in the archive set, even though LocalArtifactKind maps it to Tar.
  EXPECT_FALSE(filetypes::IsArchiveFile("a.gz"));
  EXPECT_TRUE(filetypes::IsJavaArtifact("a.ear"));
  EXPECT_TRUE(filetypes::IsPythonArtifact("p-1.0-py3-none-any.WHL"));
  EXPECT_EQ(filetypes::Extension("dir.d/name"), "");
  // A backslash separates directories too: the dot lies in b.c, and the last part, d, has no
  // extension.
  EXPECT_EQ(filetypes::Extension("a\\b.c\\d"), "");
  EXPECT_EQ(filetypes::Extension("a/b.tar.gz"), ".gz");
}

TEST(Dispatch, LocalPathFailures) {
  tessary::testing::TestDir dir;
  auto a = Analyzer::NewAnalyzer();
  Ctx ctx = Ctx::Background();

  EXPECT_EQ(a->Analyze(ctx, "").error().message(), "path cannot be empty");
  EXPECT_EQ(a->Analyze(ctx, dir.path() + "/missing.jar").error().message(), "file not found: " + dir.path() + "/missing.jar");
  std::string notes = dir.write("notes.txt", "hello");
  EXPECT_EQ(a->Analyze(ctx, notes).error().message(),
            "unsupported file type '.txt'. Supported: .jar, .war, .ear, .whl, .tar, .tar.gz, .zip, .apk, or container images");
  // A name without a dot leaves the quotes in the message empty.
  std::string bare = dir.write("README", "hello");
  EXPECT_EQ(a->Analyze(ctx, bare).error().message(),
            "unsupported file type ''. Supported: .jar, .war, .ear, .whl, .tar, .tar.gz, .zip, .apk, or container images");
  // A file under a regular file cannot exist.
  EXPECT_EQ(a->Analyze(ctx, notes + "/x.jar").error().message(), "file not found: " + notes + "/x.jar");
}

TEST(Dispatch, GzIsReadAsTar) {
  tessary::testing::TestDir dir;
  auto a = Analyzer::NewAnalyzer();
  std::string gz = dir.write("x.gz", "not really gzip");
  auto r = a->Analyze(Ctx::Background(), gz);
  ASSERT_FALSE(r);
  // The content is not gzip, so the analysis has to fail, but it must get past the check of the
  // file type first.
  EXPECT_EQ(r.error().message().find("unsupported file type"), std::string::npos) << r.error().message();
}
