// A token bucket: a burst of up to `size` requests, then one more request
// per interval. Counter-based, so a huge size costs no memory.
// Thread safety: Get may be called by any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "util/error.hpp"

namespace vantorel::ratelimit {

class RateLimiter;

// Errors, in this order: "limit must be greater than zero" (size <= 0),
// "invalid limit" (interval <= 0). The limiter starts full and refills on
// its own timer thread until the process ends.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t intervalNs, int64_t size);

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Takes a token without waiting; "rate limited" when none is left.
  virtual Result<void> Get() = 0;
  virtual void Stop() = 0;
};

}  // namespace vantorel::ratelimit
