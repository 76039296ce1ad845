// A non-recursive mutex that clang's thread-safety analysis knows, and its
// scoped holder. Unlike Mutex it needs no run-time set-up (a static one is
// ready before any constructor runs) and a condition variable can wait on
// its holder. Any thread may use it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/ThreadAnnotations.h"

namespace Common {

class CAPABILITY("mutex") PlainMutex {
 public:
  constexpr PlainMutex() = default;
  PlainMutex(const PlainMutex&) = delete;
  PlainMutex& operator=(const PlainMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  // Takes the mutex when it is free; false (not taken) when it is held.
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class PlainLock;
  std::mutex mutex_;
};

// Holds a PlainMutex from construction to destruction; it may be released
// and taken again in between, and a condition variable may wait on it (the
// mutex is held again when the wait returns).
class SCOPED_CAPABILITY PlainLock {
 public:
  explicit PlainLock(PlainMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~PlainLock() RELEASE() {}
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // Waits on `condition` once (it may wake without a notification).
  void Wait(std::condition_variable& condition) { condition.wait(lock_); }
  // Waits on `condition` until `ready()` holds; `ready` runs with the mutex
  // held (a lambda says so with REQUIRES after its parameter list).
  template <typename Ready>
  void Wait(std::condition_variable& condition, Ready ready) {
    condition.wait(lock_, std::move(ready));
  }
  // The same, giving up at `time`; the last answer of `ready`.
  template <typename TimePoint, typename Ready>
  bool WaitUntil(std::condition_variable& condition, TimePoint time, Ready ready) {
    return condition.wait_until(lock_, time, std::move(ready));
  }
  // The same, giving up after `limit`.
  template <typename Duration, typename Ready>
  bool WaitFor(std::condition_variable& condition, Duration limit, Ready ready) {
    return condition.wait_for(lock_, limit, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace Common
