// A mutex, a scoped lock and a condition variable that carry clang's
// thread-safety annotations, so that "guarded by" is a rule the compiler
// checks wherever clang builds the code, not a comment. Under g++ the
// annotations are empty and these are thin wrappers over the standard ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VANTOREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTOREL_THREAD_ANNOTATION(x)
#endif

#define VANTOREL_CAPABILITY(x) VANTOREL_THREAD_ANNOTATION(capability(x))
#define VANTOREL_SCOPED_CAPABILITY VANTOREL_THREAD_ANNOTATION(scoped_lockable)
#define VANTOREL_GUARDED_BY(x) VANTOREL_THREAD_ANNOTATION(guarded_by(x))
#define VANTOREL_PT_GUARDED_BY(x) VANTOREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define VANTOREL_REQUIRES(...) VANTOREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VANTOREL_REQUIRES_SHARED(...) \
  VANTOREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VANTOREL_ACQUIRE(...) VANTOREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VANTOREL_ACQUIRE_SHARED(...) \
  VANTOREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VANTOREL_RELEASE(...) VANTOREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VANTOREL_RELEASE_SHARED(...) \
  VANTOREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VANTOREL_EXCLUDES(...) VANTOREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VANTOREL_NO_THREAD_SAFETY_ANALYSIS VANTOREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vantorel::util {

class VANTOREL_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VANTOREL_ACQUIRE() { mu_.lock(); }
  void Unlock() VANTOREL_RELEASE() { mu_.unlock(); }
  // For the standard waiting functions, which unlock and relock it.
  void lock() VANTOREL_ACQUIRE() { mu_.lock(); }
  void unlock() VANTOREL_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class VANTOREL_CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() VANTOREL_ACQUIRE() { mu_.lock(); }
  void Unlock() VANTOREL_RELEASE() { mu_.unlock(); }
  void LockShared() VANTOREL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() VANTOREL_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class VANTOREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VANTOREL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() VANTOREL_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class VANTOREL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VANTOREL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() VANTOREL_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class VANTOREL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VANTOREL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() VANTOREL_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Waits release the mutex while blocked and hold it again when they return.
// Callers loop on their condition themselves, so that the compiler sees the
// condition read with the mutex held.
class CondVar {
 public:
  void Wait(Mutex& mu) VANTOREL_REQUIRES(mu) { cv_.wait(mu); }
  // False when the time ran out.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t) VANTOREL_REQUIRES(mu) {
    return cv_.wait_until(mu, t) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) VANTOREL_REQUIRES(mu) {
    return cv_.wait_for(mu, d) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace vantorel::util
