// A waitable event with manual or automatic reset and timed waits. Any
// thread may use it.
//
// Set signals the event. An automatic event hands the signal to exactly one
// waiter, the oldest whose wait has neither ended nor timed out, and is then
// not signalled; with no such waiter it stays signalled until one Wait takes
// it. A manual event releases every waiter and stays signalled until Reset.
//
// Lock order: the event's mutex before any waiter's mutex.
// Failures throw Common::Error values of module 0: each operation throws its
// own code (13 create, 14 Set, 15 Reset, 17 Wait) with the failed step
// (12 condition variable, 18 mutex set-up, 19 locking) as its reason.
#pragma once

#include <pthread.h>

#include <list>
#include <memory>

#include "core/NonCopyable.h"
#include "core/PosixMutex.h"

class Event;

// One blocking wait on an event; lives on the waiting thread's stack for the
// length of the wait. Time limits run on the monotonic clock.
class EventWaiter : private Common::NonCopyable {
 public:
  // Error 12 (condition variable) or 18 (mutex).
  EventWaiter();
  ~EventWaiter();

  // Waits until an event releases this waiter or ms milliseconds pass
  // (0xFFFFFFFF: no limit). The releasing event, or null after a time-out;
  // a timed-out waiter is never released afterwards.
  Event* Wait(unsigned ms);

  // Records event as the releasing event and wakes the waiter, unless it was
  // released or timed out before. True when this call released it.
  bool Release(Event* event);

 private:
  pthread_cond_t condition_;
  Common::PosixMutex mutex_;
  Event* releasing_ GUARDED_BY(mutex_) = nullptr;  // kTimedOut once timed out
};

class Event : private Common::NonCopyable {
 public:
  static constexpr unsigned kInfinite = 0xFFFFFFFF;

  Event(bool manualReset, bool initialState);
  // Frees the waiter list; ends the process when the event cannot be locked.
  ~Event();

  void Set();
  void Reset();

  // Wait(kInfinite).
  void Wait();
  // True when the event was or became signalled within ms milliseconds;
  // 0 only tests (and takes the signal of an automatic event).
  bool Wait(unsigned ms);

  // Blocked waits, oldest first (for tests and diagnostics).
  size_t WaitingCount();

 private:
  Common::PosixMutex mutex_;
  // Blocked waits in arrival order, made at the first wait that blocks.
  std::unique_ptr<std::list<EventWaiter*>> waiters_ GUARDED_BY(mutex_);
  const bool manualReset_;
  bool signalled_ GUARDED_BY(mutex_);
};
