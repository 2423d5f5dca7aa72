// Package URLs in canonical form, and the content-derived identities.
#include <gtest/gtest.h>

#include "platform/content_id.h"
#include "platform/purl.h"

namespace tessary::purl {
namespace {

TEST(PackageURL, CanonicalText) {
  struct Case {
    PackageURL in;
    const char* out;
  } cases[] = {
      {{"maven", {"org.apache.commons"}, "commons-lang3", "3.12.0", {}, ""}, "pkg:maven/org.apache.commons/commons-lang3@3.12.0"},
      {{"Maven", {"g"}, "a", "1", {{"type", "war"}}, ""}, "pkg:maven/g/a@1?type=war"},
      // Qualifiers sorted by key, keys in lower case, empty values left out,
      // "/" in a value encoded.
      {{"oci", {}, "app", "sha256:ab12", {{"tag", "1.0"}, {"Repository_URL", "localhost:5000/shop/app"}, {"arch", ""}}, ""},
       "pkg:oci/app@sha256:ab12?repository_url=localhost%3A5000%2Fshop%2Fapp&tag=1.0"},
      {{"pypi", {}, "zope.interface", "1.0+local.1", {}, ""}, "pkg:pypi/zope.interface@1.0+local.1"},
      // Separators and anything outside the safe set are encoded in each part.
      {{"maven", {"org x", ""}, "a@b/c", "1.0?#", {}, ""}, "pkg:maven/org%20x/a%40b%2Fc@1.0%3F%23"},
      {{"generic", {}, "name", "", {}, "/lib/./a b/"}, "pkg:generic/name#lib/a%20b"},
      {{"pypi", {}, "é", "1", {}, ""}, "pkg:pypi/%C3%A9@1"},
      {{"maven", {"g"}, "", "1", {}, ""}, ""},
      {{"", {}, "a", "1", {}, ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.in), c.out) << c.out;
}

TEST(ContentIdentity, Sha256OfWhatWasWritten) {
  Sha256Writer w;
  ASSERT_TRUE(w.write("ab"));
  ASSERT_TRUE(w.write("c"));
  EXPECT_EQ(w.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ContentIdentity, NameBasedUUIDs) {
  // The RFC 4122 errata example: "www.example.com" in the DNS namespace.
  EXPECT_EQ(NameBasedUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com"),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(NameBasedUUID(kUUIDNamespaceURL, "a"), NameBasedUUID(kUUIDNamespaceURL, "a"));
  EXPECT_NE(NameBasedUUID(kUUIDNamespaceURL, "a"), NameBasedUUID(kUUIDNamespaceURL, "b"));
  EXPECT_EQ(NameBasedUUID("not-a-uuid", "a"), "");
}

}  // namespace
}  // namespace tessary::purl
