/*
 * Checks how cancellation and deadlines travel along a chain of contexts. Ending a context ends
 * those derived from it, before or after the fact, and leaves its ancestors running. A sleep on a
 * context returns false once that context ends.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/context.h"

using namespace std::chrono_literals;
using tessary::Ctx;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  Ctx parent = Ctx::Background().withCancel();
  Ctx child = parent.withCancel();
  Ctx grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_EQ(child.err().message(), "context canceled");
  EXPECT_TRUE(grandchild.err().is(tessary::Canceled()));
}

TEST(Context, DeadlineExpiresAndChildKeepsEarlierOne) {
  Ctx parent = Ctx::Background().withTimeout(30ms);
  Ctx child = parent.withTimeout(1h);
  // The parent's 30ms wins over the hour asked for here.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(child.sleepFor(1s)) << "sleep ends at the deadline";
  EXPECT_EQ(child.err().message(), "context deadline exceeded");
  EXPECT_TRUE(parent.err().is(tessary::DeadlineExceeded()));
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  Ctx parent = Ctx::Background().withCancel();
  parent.cancel();
  EXPECT_TRUE(parent.withCancel().done());
}

TEST(Context, CancelWakesSleeper) {
  Ctx ctx = Ctx::Background().withCancel();
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ctx.sleepFor(10s));
  t.join();
  // Half of the 10s sleep: ample for a slow machine, yet too short for a sleep that was never
  // woken.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
