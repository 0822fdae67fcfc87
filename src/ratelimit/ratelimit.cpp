#include "ratelimit/ratelimit.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace vantorel::ratelimit {

namespace {

using Clock = std::chrono::steady_clock;

// t + d, or nullopt when that lies past what the clock can hold (an
// interval of centuries): such a tick never comes.
std::optional<Clock::time_point> Later(Clock::time_point t, Clock::duration d) {
  if (t.time_since_epoch() > Clock::duration::max() - d) return std::nullopt;
  return t + d;
}

class TokenBucket final : public RateLimiter {
 public:
  TokenBucket(Clock::duration limit, int64_t size) : size_(size), tokens_(size), limit_(limit) {
    refill_ = std::thread([this] { RefreshTokens(); });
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
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    wake_.notify_all();
  }

 private:
  // One token per tick of the timer; a tick that finds the bucket full is
  // dropped. The mutex is held while a token goes in, so none is added
  // after Stop has returned.
  void RefreshTokens() {
    std::unique_lock lock(mu_);
    auto next = Later(Clock::now(), limit_);
    while (!stopped_) {
      if (!next) {
        wake_.wait(lock, [this] { return stopped_; });
        break;
      }
      if (wake_.wait_until(lock, *next, [this] { return stopped_; })) break;
      Offer();
      // Ticks that passed while this thread was held up are lost rather
      // than saved up.
      auto now = Clock::now();
      next = Later(*next, limit_);
      if (next && *next <= now) next = Later(now, limit_);
    }
  }

  void Offer() {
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
  const Clock::duration limit_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mu_
  std::thread refill_;
};

}  // namespace

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t intervalNs, int64_t size) {
  if (size <= 0) return Fail("limit must be greater than zero");
  if (intervalNs <= 0) return Fail("invalid limit");
  return std::make_shared<TokenBucket>(std::chrono::nanoseconds(intervalNs), size);
}

}  // namespace vantorel::ratelimit
