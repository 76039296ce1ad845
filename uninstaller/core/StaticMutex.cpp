/*
 * Builds a recursive lock from atomic counters, with a semaphore only for threads that must wait.
 * Lock first adds itself to lockers_: the thread that makes it 1 owns the lock at once, the owner
 * goes one level deeper, and others wait. The owner's last Unlock posts once if lockers_ is still
 * above zero. Whichever side needs the semaphore first installs it through AcquireSignal.
 */
#include "core/StaticMutex.h"

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>

#include "core/Error.h"
#include "core/Semaphore.h"
#include "core/Thread.h"

namespace Common {

struct StaticMutex::Signal {
  Semaphore semaphore{0};
};

namespace {

StaticMutex::Signal* const kReplacing = reinterpret_cast<StaticMutex::Signal*>(~uintptr_t{0});

template <class T>
std::atomic_ref<T> Atomic(T& field) {
  return std::atomic_ref<T>(field);
}

}  // namespace

StaticMutex::Signal* StaticMutex::CreateSignal() {
  try {
    return new Signal;
  } catch (...) {
    // A lock that cannot wait cannot keep its promise; nothing can report
    // this to a caller that holds no error channel.
    std::terminate();
  }
}

void StaticMutex::DeleteSignal(Signal* signal) { delete signal; }

void StaticMutex::SetSignal(Signal* signal) { signal->semaphore.Signal(1); }

void StaticMutex::WaitSignal(Signal* signal) {
  for (;;) {
    try {
      // Only a taken count ends the loop; returning after an error would let two threads own the
      // lock.
      signal->semaphore.Wait();
      return;
    } catch (const Error&) {
    }
  }
}

void StaticMutex::Idle() { sched_yield(); }

// The installed semaphore, made and installed first when there is none.
StaticMutex::Signal* StaticMutex::AcquireSignal() {
  for (;;) {
    Signal* current = Atomic(signal_).load();
    if (current == kReplacing) {
      Idle();
      continue;
    }
    if (current != nullptr) {
      return current;
    }
    Signal* created = CreateSignal();
    Signal* expected = nullptr;
    if (Atomic(signal_).compare_exchange_strong(expected, created)) {
      return created;
    }
    // Another thread changed signal_ first, so this copy goes and the loop looks again; waiter and
    // poster must meet at one semaphore.
    DeleteSignal(created);
  }
}

void StaticMutex::Lock() {
  const uint64_t self = GetCurrentThreadId();
  if (Atomic(lockers_).fetch_add(1) + 1 == 1) {
    recursion_ = 1;
    Atomic(owner_).exchange(self);
  } else if (Atomic(owner_).load() == self) {
    ++recursion_;
  } else {
    WaitSignal(AcquireSignal());
    recursion_ = 1;
    Atomic(owner_).exchange(self);
  }
  if (Atomic(destroying_).load()) {
    ReleaseSignalIfDestroying();
  }
}

// REQUIRES: the lock held. Frees the semaphore when nobody else waits for
// the lock.
void StaticMutex::ReleaseSignalIfDestroying() {
  Signal* old = Atomic(signal_).exchange(kReplacing);
  // lockers_ counts nested calls too: with the owner at depth 2 and one waiter it is 3, above
  // recursion_, so the semaphore must stay.
  if (Atomic(lockers_).load() <= recursion_) {
    Atomic(signal_).store(nullptr);
    if (old != nullptr) {
      DeleteSignal(old);
    }
  } else {
    Atomic(signal_).store(old);
  }
}

void StaticMutex::Unlock() {
  if (recursion_-- > 1) {
    Atomic(lockers_).fetch_sub(1);
    return;
  }
  // Must precede the decrement: once lockers_ is 0 another thread may store its own identity,
  // which a later clear would wipe out.
  Atomic(owner_).exchange(0);
  if (Atomic(lockers_).fetch_sub(1) - 1 > 0) {
    SetSignal(AcquireSignal());
  }
}

StaticMutex::~StaticMutex() {
  try {
    Lock();
    Atomic(destroying_).store(true);
    ReleaseSignalIfDestroying();
    Unlock();
  } catch (...) {
    std::terminate();
  }
}

}  // namespace Common
