#include "ratelimit/ratelimit.hpp"

#include "util/mutex.hpp"

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace vantorel::ratelimit {

namespace {

using TimePoint = Clock::TimePoint;
using Duration = Clock::Duration;

// t + d, or nullopt when that lies past what the clock can hold (an
// interval of centuries): such a tick never comes.
std::optional<TimePoint> Later(TimePoint t, Duration d) {
  if (t.time_since_epoch() > Duration::max() - d) return std::nullopt;
  return t + d;
}

class TokenBucket final : public RateLimiter {
 public:
  TokenBucket(Duration limit, int64_t size, std::shared_ptr<Clock> clock)
      : size_(size), tokens_(size), limit_(limit), clock_(std::move(clock)) {
    // The first tick is timed from now, not from whenever the thread first
    // runs.
    auto first = Later(clock_->Now(), limit_);
    refill_ = std::thread([this, first] { RefreshTokens(first); });
  }

  ~TokenBucket() override {
    Stop();
    refill_.join();
  }

  Result<void> Get() override {
    int64_t n = tokens_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        return {};
      }
    }
    return Fail("rate limited");
  }

  void Stop() override {
    util::MutexLock lock(mu_);
    stop_.request_stop();
  }

 private:
  // One token per tick; a tick that finds the bucket full is dropped. The
  // stop is checked and the token added under mu_, which Stop holds while
  // it requests the stop, so none is added after Stop has returned.
  void RefreshTokens(std::optional<TimePoint> next) {
    const std::stop_token stop = stop_.get_token();
    while (clock_->WaitUntil(next, stop)) {
      util::MutexLock lock(mu_);
      if (stop.stop_requested()) break;
      Offer();
      // Ticks that passed while this thread was held up are lost rather
      // than saved up.
      auto now = clock_->Now();
      next = Later(*next, limit_);
      if (next && *next <= now) next = Later(now, limit_);
    }
  }

  // Only under mu_: a token offered without it could land after Stop.
  void Offer() VANTOREL_REQUIRES(mu_) {
    int64_t n = tokens_.load(std::memory_order_relaxed);
    while (n < size_) {
      if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        return;
      }
    }
  }

  const int64_t size_;
  std::atomic<int64_t> tokens_;
  const Duration limit_;
  const std::shared_ptr<Clock> clock_;

  util::Mutex mu_;  // orders a refill against Stop
  std::stop_source stop_;
  std::thread refill_;
};

}  // namespace

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t intervalNs, int64_t size) {
  return NewRateLimiter(intervalNs, size, SteadyClock());
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t intervalNs, int64_t size,
                                                    std::shared_ptr<Clock> clock) {
  if (size <= 0) return Fail("limit must be greater than zero");
  if (intervalNs <= 0) return Fail("invalid limit");
  return std::make_shared<TokenBucket>(Duration(intervalNs), size, std::move(clock));
}

}  // namespace vantorel::ratelimit
