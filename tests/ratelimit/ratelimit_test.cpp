#include "ratelimit/ratelimit.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::ratelimit {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kHour = 3'600'000'000'000;

std::shared_ptr<RateLimiter> Make(std::chrono::nanoseconds interval, int64_t size) {
  auto made = NewRateLimiter(interval.count(), size);
  EXPECT_TRUE(made.has_value()) << made.error().message;
  return made ? *made : nullptr;
}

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

TEST(RateLimiterTest, StartsFullAndRefusesPastTheBurst) {
  auto limiter = Make(1s, 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter->Get()) << "call " << i + 1;
  auto refused = limiter->Get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "rate limited");

  auto single = Make(1s, 1);
  EXPECT_TRUE(single->Get());
  EXPECT_FALSE(single->Get());
}

TEST(RateLimiterTest, RefillsOneTokenPerInterval) {
  auto limiter = Make(1s, 100);
  ASSERT_EQ(Drain(*limiter), 100);
  auto drained = std::chrono::steady_clock::now();
  // Poll instead of sleeping a fixed time, so a slow machine cannot fail it.
  while (!limiter->Get()) {
    ASSERT_LT(std::chrono::steady_clock::now() - drained, 10s) << "no token came back";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - drained, 900ms);
  // The next tick is a whole interval away.
  EXPECT_FALSE(limiter->Get());
}

TEST(RateLimiterTest, IdleBucketHoldsExactlySize) {
  auto limiter = Make(1ms, 3);
  std::this_thread::sleep_for(100ms);  // about a hundred ticks into a full bucket
  limiter->Stop();
  EXPECT_EQ(Drain(*limiter), 3);
}

TEST(RateLimiterTest, StopEndsRefilling) {
  auto limiter = Make(1ms, 1);
  limiter->Stop();
  ASSERT_EQ(Drain(*limiter), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(limiter->Get());
}

TEST(RateLimiterTest, EachTokenGoesToExactlyOneCaller) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 2000;
  constexpr int64_t kSize = 5000;
  auto limiter = Make(std::chrono::nanoseconds(kHour), kSize);
  std::atomic<int64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        if (limiter->Get()) granted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), kSize);
}

TEST(RateLimiterTest, ExtremeSettingsNeitherOverflowNorHang) {
  // A size near the integer limit costs no memory; an interval of centuries
  // must not overflow the clock (UBSan would stop the test) nor keep the
  // destructor waiting for a tick that never comes.
  auto started = std::chrono::steady_clock::now();
  {
    auto huge = Make(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()),
                     std::numeric_limits<int64_t>::max());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(huge->Get());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace vantorel::ratelimit
