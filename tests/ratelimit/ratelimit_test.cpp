#include "ratelimit/ratelimit.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manual_clock.hpp"

namespace vantorel::ratelimit {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Takes tokens until the first refusal; returns how many were taken.
int64_t Drain(RateLimiter& limiter) {
  int64_t taken = 0;
  while (limiter.Get()) ++taken;
  return taken;
}

TEST(NewRateLimiterTest, RejectsBadSettingsSizeFirst) {
  struct Case {
    int64_t intervalNs;
    int64_t size;
    const char* error;
  } cases[] = {
      {0, 0, "limit must be greater than zero"},
      {-1, -1, "limit must be greater than zero"},
      {1'000'000'000, 0, "limit must be greater than zero"},
      {1'000'000'000, std::numeric_limits<int64_t>::min(), "limit must be greater than zero"},
      {0, 100, "invalid limit"},
      {-1'000'000'000, 1, "invalid limit"},
      {std::numeric_limits<int64_t>::min(), 1, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto made = NewRateLimiter(c.intervalNs, c.size);
    ASSERT_FALSE(made.has_value()) << c.intervalNs << " " << c.size;
    EXPECT_EQ(made.error().message, c.error) << c.intervalNs << " " << c.size;
  }
}

// Limiters on a clock that moves only by Advance.
class RateLimiterTest : public ::testing::Test {
 protected:
  // Returns once the refill thread waits for its first tick, so that the
  // next Advance is sure to reach it.
  std::shared_ptr<RateLimiter> Make(Clock::Duration interval, int64_t size) {
    auto made = NewRateLimiter(interval.count(), size, clock_);
    EXPECT_TRUE(made.has_value()) << made.error().message;
    if (!made) return nullptr;
    EXPECT_TRUE(clock_->AwaitWaiters(1));
    return *made;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(RateLimiterTest, StartsFullAndRefusesPastTheBurst) {
  auto limiter = Make(1s, 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter->Get()) << "call " << i + 1;
  auto refused = limiter->Get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "rate limited");

  auto single = Make(1s, 1);
  EXPECT_TRUE(single->Get());
  EXPECT_FALSE(single->Get());
}

TEST_F(RateLimiterTest, RefillsOneTokenPerInterval) {
  auto limiter = Make(1s, 3);
  ASSERT_EQ(Drain(*limiter), 3);
  ASSERT_TRUE(clock_->Advance(1s - 1ns));
  EXPECT_FALSE(limiter->Get()) << "a token before the interval was over";
  ASSERT_TRUE(clock_->Advance(1ns));
  EXPECT_EQ(Drain(*limiter), 1);
  // Later ticks keep the same pace.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_->Advance(1s));
    EXPECT_EQ(Drain(*limiter), 1) << "interval " << i + 2;
  }
}

TEST_F(RateLimiterTest, IdleBucketHoldsExactlySize) {
  auto limiter = Make(1ms, 3);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(clock_->Advance(1ms));
  EXPECT_EQ(Drain(*limiter), 3);
  // Refilled from empty it stops at size too.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(clock_->Advance(1ms));
  EXPECT_EQ(Drain(*limiter), 3);
}

TEST_F(RateLimiterTest, TicksMissedWhileHeldUpAreNotMadeUp) {
  auto limiter = Make(1s, 10);
  ASSERT_EQ(Drain(*limiter), 10);
  // The refill thread wakes five intervals late: one token, not five.
  ASSERT_TRUE(clock_->Advance(5s));
  EXPECT_EQ(Drain(*limiter), 1);
  // And the next tick is a whole interval away, not due at once.
  ASSERT_TRUE(clock_->Advance(1s - 1ns));
  EXPECT_FALSE(limiter->Get());
  ASSERT_TRUE(clock_->Advance(1ns));
  EXPECT_EQ(Drain(*limiter), 1);
}

TEST_F(RateLimiterTest, StopEndsRefilling) {
  auto limiter = Make(1s, 2);
  ASSERT_TRUE(limiter->Get());
  limiter->Stop();
  limiter->Stop();  // a second Stop is harmless
  ASSERT_TRUE(clock_->Advance(10s));
  // The token left over can still be taken; none was added.
  EXPECT_EQ(Drain(*limiter), 1);
}

TEST_F(RateLimiterTest, EachTokenGoesToExactlyOneCaller) {
  constexpr int kThreads = 4;
  constexpr int64_t kSize = 2000;
  constexpr int kTicks = 300;  // fewer than kSize: no tick finds the bucket full
  auto limiter = Make(1s, kSize);
  std::atomic<int64_t> granted{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        if (limiter->Get()) {
          granted.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  // Ticks race with the takers only once the burst is gone.
  auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (granted.load() < kSize && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  EXPECT_EQ(granted.load(), kSize);
  for (int i = 0; i < kTicks; ++i) {
    if (!clock_->Advance(1s)) {
      ADD_FAILURE() << "tick " << i + 1 << " was not dealt with";
      break;
    }
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load() + Drain(*limiter), kSize + kTicks);
}

TEST_F(RateLimiterTest, ExtremeSettingsNeitherOverflowNorHang) {
  // UBSan stops the test on a signed overflow; a refill thread that misses
  // the stop keeps the destructor, and so the test, waiting.
  {
    SCOPED_TRACE("size and interval at the integer limit");
    auto limiter = Make(Clock::Duration(kMax), kMax);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter->Get());
    ASSERT_TRUE(clock_->Advance(Clock::Duration(kMax) - clock_->Now().time_since_epoch()));
    EXPECT_TRUE(limiter->Get());
  }
  {
    SCOPED_TRACE("the one tick that fits, at the end of the clock's range");
    clock_ = std::make_shared<ManualClock>(Clock::TimePoint());
    auto limiter = Make(Clock::Duration(kMax), 1);
    ASSERT_EQ(Drain(*limiter), 1);
    ASSERT_TRUE(clock_->Advance(Clock::Duration(kMax - 1)));
    EXPECT_FALSE(limiter->Get());
    ASSERT_TRUE(clock_->Advance(1ns));
    EXPECT_EQ(Drain(*limiter), 1);
  }
  {
    SCOPED_TRACE("ticks into a bucket full at the integer limit");
    clock_ = std::make_shared<ManualClock>();
    auto limiter = Make(1ns, kMax);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock_->Advance(1ns));
    ASSERT_TRUE(limiter->Get());
    ASSERT_TRUE(clock_->Advance(1ns));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter->Get());
  }
}

TEST(SteadyClockTest, WaitsUntilTheDeadline) {
  auto clock = SteadyClock();
  std::stop_source unused;
  auto deadline = clock->Now() + 2ms;
  EXPECT_TRUE(clock->WaitUntil(deadline, unused.get_token()));
  EXPECT_GE(clock->Now(), deadline);
  // One already passed does not wait.
  EXPECT_TRUE(clock->WaitUntil(deadline, unused.get_token()));
}

TEST(SteadyClockTest, StopEndsTheWait) {
  auto clock = SteadyClock();
  const std::optional<Clock::TimePoint> deadlines[] = {clock->Now() + 24h * 365 * 100,
                                                       std::nullopt};
  for (const auto& deadline : deadlines) {
    SCOPED_TRACE(deadline ? "a century ahead" : "no deadline");
    std::stop_source stop;
    std::thread waiter([&] { EXPECT_FALSE(clock->WaitUntil(deadline, stop.get_token())); });
    stop.request_stop();
    waiter.join();
    // A wait asked for after the stop ends at once.
    EXPECT_FALSE(clock->WaitUntil(deadline, stop.get_token()));
  }
}

TEST(SteadyClockTest, IsTheDefaultClock) {
  auto made = NewRateLimiter(1'000'000, 1);  // 1ms
  ASSERT_TRUE(made.has_value());
  auto& limiter = **made;
  ASSERT_EQ(Drain(limiter), 1);
  auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (!limiter.Get()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "no token came back";
    std::this_thread::yield();
  }
}

}  // namespace
}  // namespace vantorel::ratelimit
