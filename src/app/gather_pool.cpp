#include "app/gather_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantorel::app {

struct GatherPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  size_t threads = 0;
  size_t idle = 0;
  bool closed = false;
  size_t maxThreads;
  std::chrono::milliseconds idleTimeout;
};

namespace {

void Work(std::shared_ptr<GatherPool::State> st) {
  std::unique_lock lock(st->mu);
  while (true) {
    if (st->tasks.empty()) {
      ++st->idle;
      const bool woke =
          st->cv.wait_for(lock, st->idleTimeout, [&] { return !st->tasks.empty() || st->closed; });
      --st->idle;
      if (!woke || st->tasks.empty()) break;
    }
    auto task = std::move(st->tasks.front());
    st->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure (even running out of memory) ends neither this
      // worker nor the process; the task answers for its own request.
    }
    task = nullptr;  // release what the task captured before idling
    lock.lock();
  }
  --st->threads;
}

}  // namespace

GatherPool::GatherPool(size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleTimeout = idleTimeout;
}

GatherPool::~GatherPool() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

Result<void> GatherPool::Submit(std::function<void()> task) {
  auto& st = *state_;
  std::lock_guard lock(st.mu);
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
  st.cv.notify_one();
  return {};
}

size_t GatherPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace vantorel::app
