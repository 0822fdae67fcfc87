// Time as the rate limiter sees it: the current time point, and a wait for a
// later one that a stop request cuts short. Tests hand the limiter a clock
// they move by hand, so they need not sleep.
//
// Ownership: a clock is shared (std::shared_ptr) by the limiters that use
// it and lives as long as the last of them.
// Thread safety: Now and WaitUntil may be called by any number of threads
// at once. Neither fails: WaitUntil only ends early because of a stop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace vantorel::ratelimit {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~Clock() = default;

  // Never goes back.
  virtual TimePoint Now() const = 0;
  // Blocks until Now() has reached `deadline` (true) or `stop` is requested
  // (false; also when it already was). Without a deadline only the stop
  // ends the wait: the time is too far off for the clock to hold.
  virtual bool WaitUntil(std::optional<TimePoint> deadline, std::stop_token stop) = 0;
};

// std::chrono::steady_clock, unaffected by changes of the wall clock. One
// instance serves the whole process.
std::shared_ptr<Clock> SteadyClock();

}  // namespace vantorel::ratelimit
