// A clock that moves only when a test advances it. Advance returns once
// every thread waiting on the clock has dealt with what fell due: each is
// back waiting for a time still ahead, or has been stopped. So a test sees
// the effect of each tick without sleeping.
//
// Ownership: shared by the test and the limiters it builds.
// Thread safety: any thread may call anything; Advance and AwaitWaiters
// are meant for the test's own thread. They fail (an assertion result)
// when the waiting threads do not settle within a generous real-time
// bound, so a broken limiter fails the test rather than hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "ratelimit/clock.hpp"

namespace vantorel::ratelimit {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1))) : now_(start) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool WaitUntil(std::optional<TimePoint> deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    const auto self = std::this_thread::get_id();
    busy_.erase(self);
    parked_[self] = Waiter{deadline, stop};
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return deadline && now_ >= *deadline; });
    parked_.erase(self);
    // Until it waits again the thread is still dealing with the time it
    // woke for.
    if (reached) busy_[self] = Waiter{deadline, stop};
    changed_.notify_all();
    return reached;
  }

  // Moves time forward by `d`, which must keep it within TimePoint's range.
  ::testing::AssertionResult Advance(Duration d) {
    std::unique_lock lock(mu_);
    now_ += d;
    changed_.notify_all();
    if (changed_.wait_for(lock, kPatience, [&] { return Settled(); })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "threads still busy after the clock moved";
  }

  // Waits until `count` threads wait on the clock for a time still ahead:
  // a limiter's refill thread has started and is ready for Advance.
  ::testing::AssertionResult AwaitWaiters(std::size_t count) {
    std::unique_lock lock(mu_);
    if (changed_.wait_for(lock, kPatience, [&] { return parked_.size() >= count && Settled(); })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << parked_.size() << " threads wait, not " << count;
  }

 private:
  struct Waiter {
    std::optional<TimePoint> deadline;
    std::stop_token stop;
  };

  // Only bounds a broken limiter; a working one settles at once.
  static constexpr std::chrono::seconds kPatience{30};

  // No thread has a tick due that it has not dealt with. A stopped thread
  // may leave without waiting again.
  bool Settled() const {
    for (const auto& entry : parked_) {
      const Waiter& w = entry.second;
      if (w.deadline && *w.deadline <= now_ && !w.stop.stop_requested()) return false;
    }
    for (const auto& entry : busy_) {
      if (!entry.second.stop.stop_requested()) return false;
    }
    return true;
  }

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  TimePoint now_;                             // guarded by mu_
  std::map<std::thread::id, Waiter> parked_;  // guarded by mu_
  std::map<std::thread::id, Waiter> busy_;    // guarded by mu_
};

}  // namespace vantorel::ratelimit
