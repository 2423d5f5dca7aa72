#include <gtest/gtest.h>

#include "platform/duration.h"

using namespace std::chrono_literals;
using tessary::Duration;
using tessary::FormatDuration;
using tessary::ParseDuration;

TEST(Duration, ParsesGoForms) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"300s", 300s}, {"5m", 5min}, {"1h30m", 90min}, {"2m5s", 125s}, {"0", 0s}, {"0s", 0s},
      {"1.5s", 1500ms}, {"250ms", 250ms}, {"-2h", -2h}, {"+1m", 1min}, {"1h0m3s", 3603s}, {"10us", 10us},
      {"3\xC2\xB5s", 3us}, {".5m", 30s}, {"2h45m30.5s", 2h + 45min + 30500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
}

TEST(Duration, RejectsWhatGoRejects) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {".s", "time: invalid duration \".s\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"}, {300s, "5m0s"}, {90min, "1h30m0s"}, {125s, "2m5s"}, {3603s, "1h0m3s"},
      {1500ms, "1.5s"}, {300ms, "300ms"}, {1us, "1\xC2\xB5s"}, {5ns, "5ns"}, {-90s, "-1m30s"}, {42s, "42s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, RoundsToNearestSecondHalfAwayFromZero) {
  EXPECT_EQ(tessary::RoundToSeconds(1499ms), 1s);
  EXPECT_EQ(tessary::RoundToSeconds(1500ms), 2s);
  EXPECT_EQ(tessary::RoundToSeconds(-1500ms), -2s);
  EXPECT_EQ(tessary::RoundToSeconds(0ms), 0s);
}
