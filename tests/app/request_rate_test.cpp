#include <gtest/gtest.h>

#include "app/web_access.hpp"

namespace vantorel::app {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// The toolkit's limiter: a bucket of `burst` that starts full and refills
// continuously at one request per interval; burst 0 refuses everything.
TEST(RequestRate, BurstThenOnePerInterval) {
  struct Step {
    int64_t at;
    bool allowed;
  };
  struct Case {
    int64_t interval, burst;
    std::vector<Step> steps;
  } cases[] = {
      {kSecond,
       2,
       {{0, true},
        {0, true},
        {0, false},
        {kSecond / 2, false},
        {kSecond, true},
        {kSecond, false},
        {10 * kSecond, true},
        {10 * kSecond, true},
        {10 * kSecond, false}}},
      {kSecond, 0, {{0, false}, {5 * kSecond, false}}},
      // Time that runs backwards (another thread read the clock first)
      // adds nothing.
      {kSecond, 1, {{5 * kSecond, true}, {4 * kSecond, false}, {6 * kSecond, true}}},
      {1, 1, {{0, true}, {1, true}, {1, false}, {3, true}}},
  };
  for (const auto& c : cases) {
    RequestRate rate(c.interval, c.burst);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(rate.Allow(c.steps[i].at), c.steps[i].allowed)
          << "interval " << c.interval << " burst " << c.burst << " step " << i;
    }
  }
}

}  // namespace
}  // namespace vantorel::app
