/*
 * Checks the hex and percent encoders against fixed expected text, including bytes that are not
 * printable.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

namespace tessary::strings {
namespace {

TEST(Strings, HexLowerWritesEveryByte) {
  EXPECT_EQ(HexLower(""), "");
  // The explicit length matters: the literal starts with a NUL, so without it the string would be
  // empty.
  EXPECT_EQ(HexLower(std::string("\x00\x01\xab\xff", 4)), "0001abff");
}

TEST(Strings, PercentEncodeKeepsLettersDigitsAndTheSafeSet) {
  struct Case {
    std::string_view in, safe, want;
  } cases[] = {
      {"a-b_c.d~e", "-_.~", "a-b_c.d~e"},
      {"a b/c?d", "-_.~", "a%20b%2Fc%3Fd"},
      {"user@host:1", "-_.~$&+:=@", "user@host:1"},
      {std::string_view("\0\xc3\xa9", 3), "-_.~", "%00%C3%A9"},  // NUL is never safe
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.safe), c.want) << c.in;
}

}  // namespace
}  // namespace tessary::strings
