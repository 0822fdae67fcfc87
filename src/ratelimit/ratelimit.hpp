// A token bucket: a burst of up to `size` requests, then one more request
// per interval. Counter-based, so a huge size costs no memory.
//
// Ownership: NewRateLimiter starts one refill thread that belongs to the
// limiter; destroying the limiter stops and joins it. The limiter shares
// the clock it is given. In the program the limiter lives until the process
// ends.
// Thread safety: Get and Stop may be called by any number of threads at
// once; each token is taken by exactly one caller and nobody ever waits
// for the refill thread.
#pragma once

#include <cstdint>
#include <memory>

#include "ratelimit/clock.hpp"
#include "util/error.hpp"

namespace vantorel::ratelimit {

class RateLimiter;

// Errors, in this order: "limit must be greater than zero" (size <= 0),
// "invalid limit" (interval <= 0). The limiter starts full and adds one
// token per interval, never above size; ticks that come while it is full
// are dropped, and ticks missed while the refill thread was held up are
// not made up later. Intervals are timed from the call, by SteadyClock().
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t intervalNs, int64_t size);
// The same, timed by `clock`, which must not be null.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t intervalNs, int64_t size,
                                                    std::shared_ptr<Clock> clock);

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Takes a token without waiting; "rate limited" when none is left.
  virtual Result<void> Get() = 0;
  // Ends refilling; the tokens left can still be taken. Once Stop returns
  // no token is added any more.
  virtual void Stop() = 0;
};

}  // namespace vantorel::ratelimit
