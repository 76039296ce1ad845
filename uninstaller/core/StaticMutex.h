// A recursive lock that needs no constructor: an object whose bytes are all
// zero is a valid, unlocked lock, so a static StaticMutex works before any
// constructor has run (declare it static, or value-initialise it with {}).
//
// Uncontended use is a few atomic operations; a semaphore is made at the
// first contention and kept until the destructor. Each final Unlock releases
// exactly one waiter, in arrival order. Reports nothing; a semaphore that
// cannot be made ends the process.
#pragma once

#include <cstdint>

#include "core/ThreadAnnotations.h"

namespace Common {

class CAPABILITY("mutex") StaticMutex {
 public:
  struct Signal;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  // Frees the semaphore; a thread that still takes the lock afterwards frees
  // the one it needed. Ends the process on any exception.
  ~StaticMutex();

  // The semaphore behind the lock.
  static Signal* CreateSignal();
  static void DeleteSignal(Signal* signal);
  static void SetSignal(Signal* signal);
  static void WaitSignal(Signal* signal);
  static void Idle();

 private:
  Signal* AcquireSignal();
  void ReleaseSignalIfDestroying();

  // All fields are reached through std::atomic_ref (sequentially
  // consistent), except recursion, which only the owner touches.
  uint64_t lockers_;    // Lock calls not yet matched by Unlock, over all threads
  uint64_t recursion_;  // the owner's depth
  uint64_t owner_;      // thread identity of the owner, 0 when free
  Signal* signal_;      // null, the semaphore, or kReplacing while it is swapped
  bool destroying_;     // set by the destructor
};

// Holds a StaticMutex for a scope.
class SCOPED_CAPABILITY StaticMutexGuard {
 public:
  explicit StaticMutexGuard(StaticMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~StaticMutexGuard() RELEASE() { mutex_.Unlock(); }
  StaticMutexGuard(const StaticMutexGuard&) = delete;
  StaticMutexGuard& operator=(const StaticMutexGuard&) = delete;

 private:
  StaticMutex& mutex_;
};

}  // namespace Common
