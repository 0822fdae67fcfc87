#include "app/gather_pool.hpp"

#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "util/mutex.hpp"

namespace vantorel::app {

struct GatherPool::State {
  util::Mutex mu;
  util::CondVar cv;
  std::deque<std::function<void()>> tasks VANTOREL_GUARDED_BY(mu);
  size_t threads VANTOREL_GUARDED_BY(mu) = 0;
  size_t idle VANTOREL_GUARDED_BY(mu) = 0;
  bool closed VANTOREL_GUARDED_BY(mu) = false;
  // Set before any thread starts, then only read.
  size_t maxThreads;
  std::chrono::milliseconds idleTimeout;
  std::function<void()> onIdle;
};

namespace {

// The thread's own copy of the pointer (std::thread keeps it) holds the state
// for as long as this runs.
void Work(const std::shared_ptr<GatherPool::State>& st) {
  st->mu.Lock();
  while (true) {
    if (st->tasks.empty()) {
      ++st->idle;
      const auto until = std::chrono::steady_clock::now() + st->idleTimeout;
      while (st->tasks.empty() && !st->closed) {
        if (!st->cv.WaitUntil(st->mu, until)) break;
      }
      --st->idle;
      if (st->tasks.empty()) break;  // idle too long, or the pool is gone
    }
    auto task = std::move(st->tasks.front());
    st->tasks.pop_front();
    st->mu.Unlock();
    try {
      task();
    } catch (...) {
      // A task's failure (even running out of memory) ends neither this
      // worker nor the process; the task answers for its own request.
    }
    task = nullptr;  // release what the task captured before idling
    st->mu.Lock();
  }
  --st->threads;
  const bool retired = !st->closed;
  st->mu.Unlock();
  if (retired && st->onIdle) st->onIdle();
}

}  // namespace

GatherPool::GatherPool(size_t maxThreads, std::chrono::milliseconds idleTimeout,
                       std::function<void()> onIdle)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleTimeout = idleTimeout;
  state_->onIdle = std::move(onIdle);
}

GatherPool::~GatherPool() {
  util::MutexLock lock(state_->mu);
  state_->closed = true;
  state_->cv.NotifyAll();
}

Result<void> GatherPool::Submit(std::function<void()> task) {
  auto& st = *state_;
  util::MutexLock lock(st.mu);
  // Idle threads not yet claimed by queued tasks can take this one.
  const bool needThread = st.idle <= st.tasks.size() && st.threads < st.maxThreads;
  if (needThread) {
    try {
      std::thread(Work, state_).detach();
      ++st.threads;
    } catch (const std::exception& e) {
      if (st.threads == 0) {
        const auto* sys = dynamic_cast<const std::system_error*>(&e);
        return Fail("starting a gathering thread: " +
                    (sys ? SysErrorText(sys->code().value()) : std::string(e.what())));
      }
      // Running threads will take the task when they are done.
    }
  }
  st.tasks.push_back(std::move(task));
  st.cv.NotifyOne();
  return {};
}

size_t GatherPool::Threads() const {
  util::MutexLock lock(state_->mu);
  return state_->threads;
}

}  // namespace vantorel::app
