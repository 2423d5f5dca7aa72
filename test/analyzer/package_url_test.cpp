// Package URLs of the records: Maven coordinates by the archive's kind,
// Python packages by their normalised name, images by reference and digest.
#include <gtest/gtest.h>

#include "analyzer/package_url.h"

namespace tessary::analyzer {
namespace {

TEST(RecordPackageURL, CoordinatesAndKinds) {
  struct Case {
    const char* where;
    const char* coordinates;
    const char* purl;
  } cases[] = {
      {"app.war!/WEB-INF/lib/lib-1.0.jar", "org.example:lib:1.0", "pkg:maven/org.example/lib@1.0"},
      {"build/App.WAR", "org.example:app:2.1-SNAPSHOT", "pkg:maven/org.example/app@2.1-SNAPSHOT?type=war"},
      {"shop.ear", "com.shop:shop:3", "pkg:maven/com.shop/shop@3?type=ear"},
      {"/tmp/tessary-extract-1/download", "g:a:1", "pkg:maven/g/a@1"},
      {"venv", "Typing_Extensions==4.9.0", "pkg:pypi/typing-extensions@4.9.0"},
      {"six", "six==1.16.0+local", "pkg:pypi/six@1.16.0+local"},
      // Incomplete or foreign coordinates give none.
      {"a.jar", "org.example:lib:", ""},
      {"a.jar", "org.example:lib", ""},
      {"a.jar", "a:b:c:d", ""},
      {"a.whl", "name==", ""},
      {"a.jar", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageURL(c.where, c.coordinates), c.purl) << c.where << " " << c.coordinates;
}

TEST(RecordPackageURL, NestedItemsByLocationElsePath) {
  NestedResult n;
  n.Path = "/tmp/tessary-zip-extract-1/web.war";
  n.Coordinates = "org.example:web:1.0";
  EXPECT_EQ(PackageURL(n), "pkg:maven/org.example/web@1.0?type=war");
  n.Location = "bundle.zip!/web.war";
  EXPECT_EQ(PackageURL(n), "pkg:maven/org.example/web@1.0?type=war");
  n.Coordinates.clear();
  EXPECT_EQ(PackageURL(n), "");
}

TEST(RecordPackageURL, Images) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(PackageURL(ImageIdentity{"docker.io", "library/nginx", "1.25", digest}),
            "pkg:oci/nginx@" + digest + "?repository_url=docker.io%2Flibrary%2Fnginx&tag=1.25");
  EXPECT_EQ(PackageURL(ImageIdentity{"localhost:5000", "shop/api", "", digest}),
            "pkg:oci/api@" + digest + "?repository_url=localhost%3A5000%2Fshop%2Fapi");
  // A tarball names no repository; an image without a digest is not pinned.
  EXPECT_EQ(PackageURL(ImageIdentity{"", "", "", digest}), "");
  EXPECT_EQ(PackageURL(ImageIdentity{"docker.io", "library/nginx", "latest", ""}), "");
}

}  // namespace
}  // namespace tessary::analyzer
