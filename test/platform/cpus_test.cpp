#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/cpus.h"

using namespace tessary;

TEST(UsableCPUs, CgroupQuotasRoundUpAndNoLimitIsNone) {
  struct Case {
    const char* cpuMax;
    int cpus;
  } cases[] = {{"max 100000", 0},   {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1},
               {"100000 0", 0},     {"", 0},              {"garbage", 0},       {"-1 100000", 0}};
  for (const auto& c : cases) EXPECT_EQ(CPUsOfQuota(c.cpuMax), c.cpus) << c.cpuMax;
}

// A thread pinned to one CPU (as taskset pins a process) sees one.
TEST(UsableCPUs, FollowTheAffinityMask) {
  int seen = 0;
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    seen = UsableCPUs();
  });
  pinned.join();
  EXPECT_EQ(seen, 1);
  EXPECT_GE(UsableCPUs(), 1);
}
