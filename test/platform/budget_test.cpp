/*
 * Checks the two halves of the byte limits: turning a setting's text into a count of bytes, and
 * charging bytes against a total that threads share. A parsed size is compared by value, a
 * rejected one by its exact message. The budget is filled to its limit by several threads at once
 * and then overrun by one byte, which must fail with a typed error naming the setting to raise.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/budget.h"

using namespace tessary;

TEST(ByteSize, ReadsCountsAndBinaryUnits) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  // Units are powers of 1024: 4k is 4 * 1024 = 4096. The largest T value that fits is 16777215, or
  // 2^24 - 1, since 2^24 * 2^40 is 2^64, one more than uint64_t holds.
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {"1048576", 1048576},
                                         {"7B", 7},
                                         {"4k", 4096},
                                         {"3MiB", 3ull << 20},
                                         {"64GiB", 64ull << 30},
                                         {"2TB", 2ull << 40},
                                         {"16777215T", 16777215ull << 40},
                                         {"16777216T", std::nullopt},  // past 64 bits
                                         {"18446744073709551616", std::nullopt},
                                         {"", std::nullopt},
                                         {"GiB", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"1.5G", std::nullopt},
                                         {"10 G", std::nullopt},
                                         {"4X", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    auto got = ParseByteSize(c.text);
    // Stops the case here on a disagreement, so that neither optional is read while empty below.
    ASSERT_EQ(got.has_value(), c.bytes.has_value());
    if (c.bytes) EXPECT_EQ(*got, *c.bytes);
    else EXPECT_EQ(got.error().message(), std::string("invalid byte size \"") + c.text + "\"");
  }
}

TEST(ByteBudget, SharedTotalFailsPastItsLimitNamingTheSetting) {
  ByteBudget budget("extraction budget", 1000, "--max-x");
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  // 8 threads × 25 charges × 5 bytes = exactly the limit: nothing refused.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!budget.charge(5)) ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(budget.used(), 1000u);

  // The limit is inclusive: 1000 of 1000 was accepted, and this byte makes 1001.
  auto over = budget.charge(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "extraction budget exceeded: more than 1000 bytes in this run (limit 1000 bytes; raise it with --max-x)");
  ASSERT_NE(over.error().find<BudgetExceeded>(), nullptr);
  EXPECT_EQ(over.error().find<BudgetExceeded>()->budget, "extraction budget");
  EXPECT_FALSE(budget.charge(0)) << "once past, the budget stays used up";

  // A limit of 0 means no limit. The two charges add up to 2^63, which still fits in 64 bits.
  ByteBudget unlimited("b", 0, "--b");
  EXPECT_TRUE(unlimited.charge(uint64_t{1} << 62));
  EXPECT_TRUE(unlimited.charge(uint64_t{1} << 62));
}
