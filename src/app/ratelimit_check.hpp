// The rate-limit request check: refuses a request with 429 "rate limited"
// when the limiter has no token for it.
#pragma once

#include <memory>

#include "app/request.hpp"
#include "ratelimit/ratelimit.hpp"

namespace vantorel::app {

// The check holds a share of the limiter and may run on any request
// thread. With no limiter (it could not be made) every request passes.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace vantorel::app
