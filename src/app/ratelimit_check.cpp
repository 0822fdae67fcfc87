#include "app/ratelimit_check.hpp"

#include <utility>

namespace vantorel::app {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& r) {
    // A limiter that failed to start has already been reported at set-up;
    // refusing everything for it would take the exporter down.
    if (!limiter) return;
    if (auto got = limiter->Get(); !got) {
      r.error = got.error();
      r.Fail(429);
    }
  };
}

}  // namespace vantorel::app
