// Reading JSON from outside: one wording for parse failures and for
// documents of the wrong kind.
#include <gtest/gtest.h>

#include "platform/json_read.h"

using namespace tessary;

// The first half proves that a good document comes back usable, so the failures after it are down
// to their text.
TEST(ParseJSON, ErrorsReadAsSentences) {
  auto doc = ParseJSON(R"({"a": [1, 2]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["a"][1], 2);

  auto bad = ParseJSON("{not json");
  ASSERT_FALSE(bad);
  // After the brace, n could begin null and the o rules that out, so the error falls on column 3:
  // brace 1, n 2, o 3. Finding the text at position 0 fixes how the message starts and leaves its
  // tail free.
  EXPECT_EQ(bad.error().message().rfind("parse error at line 1, column 3: syntax error while parsing object key", 0), 0u) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("json.exception"), std::string::npos);
  EXPECT_FALSE(ParseJSON(""));
}

TEST(ParseJSONObject, ReadsDocumentsAsAMapDecoderDoes) {
  struct Case {
    const char* text;
    std::string error;  // empty: an object
    size_t members;
  };
  // A bare null reads as an object with no members, while a null held by a key still counts as one
  // member.
  for (const auto& c : {Case{R"({"k": null})", "", 1}, Case{"null", "", 0}, Case{" {} ", "", 0},
                        Case{"[1]", "cannot decode JSON array into an object", 0},
                        Case{R"("text")", "cannot decode JSON string into an object", 0},
                        Case{"12", "cannot decode JSON number into an object", 0}}) {
    SCOPED_TRACE(c.text);
    auto got = ParseJSONObject(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->is_object());
      EXPECT_EQ(got->size(), c.members);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}
