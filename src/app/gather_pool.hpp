// The gathering pool: runs scrapes' gathers off the HTTP I/O threads, so a
// syslog-ng that is slow to answer never stalls other connections.
// It starts a thread for every task that finds no idle one, up to a bound;
// beyond the bound tasks wait in order for the next free thread. Idle
// threads linger a while for the next scrape, then end; each that ends so
// first runs the idle call, if there is one.
// Thread safety: Submit may be called from any thread.
// Ownership: the threads hold the pool's state, not the pool, so dropping
// the pool only tells idle threads to end; running tasks finish.
// Failure: when no thread can be started and none is running, Submit
// returns the system's error and the task is not queued.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "util/error.hpp"

namespace vantorel::app {

class GatherPool {
 public:
  explicit GatherPool(size_t maxThreads = 64,
                      std::chrono::milliseconds idleTimeout = std::chrono::seconds(60),
                      std::function<void()> onIdle = nullptr);
  ~GatherPool();
  GatherPool(const GatherPool&) = delete;
  GatherPool& operator=(const GatherPool&) = delete;

  Result<void> Submit(std::function<void()> task);

  size_t Threads() const;  // threads alive now, busy or idle

  struct State;  // shared with the threads; defined in the .cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantorel::app
