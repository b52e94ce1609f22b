/*
 * Checks how contexts end, by cancel, by deadline or through an ancestor, and how a clock's wait
 * reports that end as an error. Tests on deadlines drive a FakeClock by hand, so hours could pass
 * without delay. Those with realClock() use threads or short timers, and tell a wait that ended
 * early from one that ran out by its status, not by measured time.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace quorlane {
namespace {

using namespace std::chrono_literals;

TEST(Context, DeadlineExpiresWithItsOwnText) {
  FakeClock clock;
  auto root = Context::background(clock);
  auto ctx = Context::withTimeout(root, 10s);
  EXPECT_FALSE(ctx->done());
  // A deadline has passed at the very instant it is reached, so advancing by exactly 10s is
  // enough.
  clock.advance(10s);
  ASSERT_TRUE(ctx->err().has_value());
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->err()->isDeadline());
  EXPECT_FALSE(root->done());
}

TEST(Context, DerivedContextEndsWithItsParent) {
  FakeClock clock;
  auto parent = Context::withCancel(Context::background(clock));
  auto child = Context::withTimeout(parent, 1h);
  parent->cancel();
  ASSERT_TRUE(child->done());
  EXPECT_EQ(child->err()->message(), "context canceled");
  EXPECT_FALSE(child->err()->isDeadline());
}

TEST(Context, ChildNeverOutlivesParentDeadline) {
  FakeClock clock;
  auto parent = Context::withTimeout(Context::background(clock), 5s);
  auto child = Context::withTimeout(parent, 1h);
  EXPECT_EQ(child->deadline(), parent->deadline());
  clock.advance(5s);
  EXPECT_TRUE(child->err()->isDeadline());
}

TEST(Context, CancelOnExitEndsTheContext) {
  auto ctx = Context::withCancel(Context::background());
  { CancelOnExit guard(ctx); }
  EXPECT_TRUE(ctx->done());
}

TEST(FakeClockWait, EndsAtTheContextDeadline) {
  FakeClock clock;
  auto ctx = Context::withTimeout(Context::background(clock), 3s);
  const auto start = clock.now();
  auto status = clock.wait(*ctx, 10s);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().isDeadline());
  EXPECT_EQ(clock.now() - start, 3s);
  // The log holds the 10s asked for, although the clock moved just the 3s left to the deadline.
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{10s});
}

TEST(RealClockWait, EndsEarlyWhenCancelledFromAnotherThread) {
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  auto status = realClock().wait(*ctx, 30s);
  canceller.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "context canceled");
}

TEST(RealClockWait, WaitsOnDerivedContextsEndWhenTheirAncestorIsCancelled) {
  auto root = Context::withCancel(Context::background());
  // Each thread writes its own slot and the vector is never resized, so no lock is needed; the
  // joins come before the reads. A slot left empty means the wait ran its full 30s.
  std::vector<std::optional<Error>> ended(8);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < ended.size(); ++i) {
    waiters.emplace_back([&, i] {
      // Each on a context of its own, two levels below the one cancelled.
      auto mine = Context::withTimeout(Context::withCancel(root), 60s);
      auto status = realClock().wait(*mine, 30s);
      ended[i] = status.ok() ? std::nullopt : std::optional(status.error());
    });
  }
  // Gives the threads time to be asleep in their waits before the cancels.
  std::this_thread::sleep_for(20ms);
  Context::withCancel(Context::background())->cancel();  // wakes none of them
  root->cancel();
  for (auto& waiter : waiters) {
    waiter.join();
  }
  for (const auto& why : ended) {
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->message(), "context canceled");
  }
}

TEST(RealClockWait, ReturnsAfterTheTimerWhenNothingEnds) {
  auto ctx = Context::background();
  EXPECT_TRUE(realClock().wait(*ctx, 10ms).ok());
}

}  // namespace
}  // namespace quorlane
