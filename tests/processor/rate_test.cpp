#include "processor/rate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace quorlane::processor {
namespace {

using namespace std::chrono_literals;

class RateControllerTest : public ::testing::Test {
 protected:
  RateController::Ticket send() {
    return rate_.beforeRequest(*Context::background(clock_)).value();
  }

  FakeClock clock_;
  std::vector<std::string> lines_;  // what the controller said
  RateController rate_{16, clock_, [this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(RateControllerTest, ScatteredRefusalsDelayOnlyTheirOwnRequest) {
  // One in ten of the last 50 replies is not yet frequent: no cut, and no request is held.
  for (int i = 0; i < 200; ++i) {
    rate_.afterReply(send(), i % 10 == 9 ? 429 : 200, "429 Too Many Requests", 1s);
  }
  EXPECT_EQ(rate_.allowed(), 16);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_TRUE(lines_.empty());
  // A sixth in the window is one too many.
  rate_.afterReply(send(), 429, "429 Too Many Requests", 1s);
  EXPECT_EQ(rate_.allowed(), 8);
}

TEST_F(RateControllerTest, FrequentRefusalsHalveOncePerCoolDownAndNeverBelowOne) {
  const auto early = send();
  const auto sameBurst = send();
  // The first reply of the stage is all its replies so far: a refusal is frequent at once.
  rate_.afterReply(early, 429, "429 Too Many Requests", std::nullopt);
  EXPECT_EQ(rate_.allowed(), 8);
  rate_.afterReply(sameBurst, 503, "503 Service Unavailable", std::nullopt);  // sent before it
  rate_.afterReply(send(), 429, "429 Too Many Requests", std::nullopt);       // within the second
  rate_.afterReply(send(), 500, "500 Internal Server Error", std::nullopt);   // not a rate limit
  EXPECT_EQ(rate_.allowed(), 8);
  for (int expected : {4, 2, 1, 1}) {
    clock_.advance(1s);
    rate_.afterReply(send(), 503, "503 Slow Down", std::nullopt);
    EXPECT_EQ(rate_.allowed(), expected);
  }
  // One line per change of the allowance, none when it stays.
  EXPECT_EQ(
      lines_,
      (std::vector<std::string>{
          "Rate limited by the endpoint (429 Too Many Requests): 8 papers at once now (was 16)",
          "Rate limited by the endpoint (503 Slow Down): 4 papers at once now (was 8)",
          "Rate limited by the endpoint (503 Slow Down): 2 papers at once now (was 4)",
          "Rate limited by the endpoint (503 Slow Down): 1 papers at once now (was 2)",
      }));
}

TEST_F(RateControllerTest, EachSuccessGrowsItByOneWhateverFailsBetween) {
  for (int i = 0; i < 3; ++i) {
    clock_.advance(1s);
    rate_.afterReply(send(), 429, "", std::nullopt);
  }
  ASSERT_EQ(rate_.allowed(), 2);
  rate_.afterReply(send(), 200, "", std::nullopt);
  rate_.afterReply(send(), 0, "", std::nullopt);    // no reply at all
  rate_.afterReply(send(), 500, "", std::nullopt);  // a server error does not stop the climb
  rate_.afterReply(send(), 200, "", std::nullopt);
  EXPECT_EQ(rate_.allowed(), 4);
  for (int i = 0; i < 100; ++i) {
    rate_.afterReply(send(), 200, "", std::nullopt);
  }
  EXPECT_EQ(rate_.allowed(), 16);
  // Growing says nothing until the allowance is back at the maximum, and then once.
  EXPECT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_.back(), "Rate limit eased: 16 papers at once again");
}

TEST_F(RateControllerTest, ARetryAfterHoldsNoOtherRequestAndIsTheCutsCoolDownCappedAtAMinute) {
  rate_.afterReply(send(), 429, "", 5s);
  EXPECT_EQ(rate_.allowed(), 8);
  send();
  EXPECT_TRUE(clock_.sleeps().empty());
  clock_.advance(4s);
  rate_.afterReply(send(), 429, "", 5s);
  EXPECT_EQ(rate_.allowed(), 8);
  clock_.advance(1s);
  rate_.afterReply(send(), 429, "", 600s);
  EXPECT_EQ(rate_.allowed(), 4);
  clock_.advance(59s);
  rate_.afterReply(send(), 429, "", std::nullopt);
  EXPECT_EQ(rate_.allowed(), 4);
  clock_.advance(1s);
  rate_.afterReply(send(), 429, "", std::nullopt);
  EXPECT_EQ(rate_.allowed(), 2);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(RateControllerTest, NewPapersWaitBelowTheAllowanceUntilAStop) {
  RateController rate(2, clock_);
  StopSignal stop;
  stop.onStop([&] { rate.wake(); });
  ASSERT_TRUE(rate.startPaper(stop));
  ASSERT_TRUE(rate.startPaper(stop));
  rate.afterReply(rate.beforeRequest(*Context::background(clock_)).value(), 429, "", std::nullopt);
  rate.finishPaper();  // one left in flight, one allowed
  auto third = std::async(std::launch::async, [&] { return rate.startPaper(stop); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  stop.stop(Error("stopped"), InFlight::finish);
  EXPECT_FALSE(third.get());
  stop.end();
}

}  // namespace
}  // namespace quorlane::processor
