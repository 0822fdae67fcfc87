#include "ratelimit/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace vantorel::ratelimit {

namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::optional<TimePoint> deadline, std::stop_token stop) override {
    // Nothing to notify but the stop, so each wait has a condition of its
    // own; its stop callback lives no longer than the wait.
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    if (!deadline) {
      wake.wait(lock, stop, [] { return false; });
      return false;
    }
    // Loop rather than trust one timed wait: a timeout reported early must
    // not pass for a stop, which would end refilling for good.
    while (!stop.stop_requested()) {
      if (Now() >= *deadline) return true;
      wake.wait_until(lock, stop, *deadline, [] { return false; });
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
  return clock;
}

}  // namespace vantorel::ratelimit
