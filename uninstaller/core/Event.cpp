/*
 * Implements events on top of one condition variable per blocked wait. Event::Wait puts a waiter
 * from its own stack into the event's list, drops the event's mutex and sleeps on the waiter;
 * Event::Set walks that list and offers the signal to each waiter through Release. The waiter's
 * releasing_ field, guarded by its own mutex, settles once whether the wait ended by release or by
 * time-out. Waiters leave the list on their own thread, so Set can still meet ones that are
 * already finished.
 */
#include "core/Event.h"

#include <cstdint>
#include <ctime>
#include <exception>

#include "core/SyncErrors.h"

namespace {

// A marker that is only compared, never dereferenced. It differs from null, which means the wait
// is still undecided.
Event* const kTimedOut = reinterpret_cast<Event*>(~uintptr_t{0});

[[noreturn]] void ThrowPosix(Common::LineTag tag, unsigned number, int rc) {
  throw Common::Error(tag, number).AddPosixError(rc);
}

// A recursive POSIX mutex; error 18 with the POSIX error when a step fails.
void InitMutex(Common::PosixMutex& mutex) {
  pthread_mutexattr_t attributes;
  int rc = pthread_mutexattr_init(&attributes);
  if (rc != 0) {
    ThrowPosix(COMMON_LINE_TAG("InitMutex"), Common::ERROR_SYNC_MUTEX_INIT, rc);
  }
  rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) {
    rc = pthread_mutex_init(mutex.Native(), &attributes);
  }
  // Runs whether or not the steps before it succeeded, and its own result is ignored so that rc
  // still holds the error to report.
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) {
    ThrowPosix(COMMON_LINE_TAG("InitMutex"), Common::ERROR_SYNC_MUTEX_INIT, rc);
  }
}

// Holds a mutex of an event or a waiter for a scope; error 19 when locking
// fails.
class SCOPED_CAPABILITY PosixLock {
 public:
  // When this throws, the destructor does not run, so a mutex that was never locked is not
  // unlocked.
  explicit PosixLock(Common::PosixMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    int rc = mutex_.Lock();
    if (rc != 0) {
      ThrowPosix(COMMON_LINE_TAG("EventLock"), Common::ERROR_SYNC_LOCK, rc);
    }
  }
  ~PosixLock() RELEASE() { mutex_.Unlock(); }
  PosixLock(const PosixLock&) = delete;
  PosixLock& operator=(const PosixLock&) = delete;

 private:
  Common::PosixMutex& mutex_;
};

// The monotonic time ms milliseconds from now.
struct timespec DeadlineAfter(unsigned ms) {
  struct timespec deadline = {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // pthread_cond_timedwait rejects nanoseconds of a full second or more, hence the carry. With ms
  // 1500 at 0.7 s past a second, the sum 1200000000 becomes one more second and 200000000.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// Runs step; a Common::Error it throws becomes the reason of error number.
template <class Step>
auto Wrapped(Common::LineTag tag, unsigned number, Step step) {
  // Exceptions of other types, such as a failed allocation, pass through unchanged.
  try {
    return step();
  } catch (const Common::Error& cause) {
    Common::Error error(tag, number);
    error.AddReason(cause);
    throw error;
  }
}

}  // namespace

EventWaiter::EventWaiter() {
  pthread_condattr_t attributes;
  int rc = pthread_condattr_init(&attributes);
  if (rc == 0) {
    // Must be the clock DeadlineAfter reads; otherwise the deadlines would be compared with a
    // different time base.
    rc = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (rc == 0) {
      rc = pthread_cond_init(&condition_, &attributes);
    }
    pthread_condattr_destroy(&attributes);
  }
  if (rc != 0) {
    ThrowPosix(COMMON_LINE_TAG("EventWaiter::EventWaiter"), Common::ERROR_SYNC_CONDITION, rc);
  }
  try {
    InitMutex(mutex_);
  } catch (...) {
    // A throwing constructor gets no destructor call, so the finished condition variable is
    // destroyed by hand.
    pthread_cond_destroy(&condition_);
    throw;
  }
}

EventWaiter::~EventWaiter() {
  pthread_mutex_destroy(mutex_.Native());
  pthread_cond_destroy(&condition_);
}

bool EventWaiter::Release(Event* event) {
  PosixLock lock(mutex_);
  // Covers both a waiter that was released but has not yet left the list and one that timed out.
  // False tells Set to offer the signal to the next waiter.
  if (releasing_ != nullptr) {
    return false;
  }
  releasing_ = event;
  int rc = pthread_cond_signal(&condition_);
  if (rc != 0) {
    ThrowPosix(COMMON_LINE_TAG("Event::Set"), Common::ERROR_SYNC_CONDITION, rc);
  }
  return true;
}

Event* EventWaiter::Wait(unsigned ms) {
  PosixLock lock(mutex_);
  const bool limited = ms != Event::kInfinite;
  const struct timespec deadline = limited ? DeadlineAfter(ms) : timespec{};
  // The loop absorbs spurious wake-ups, and testing first catches a release that came before this
  // thread began to sleep.
  while (releasing_ == nullptr) {
    int rc = limited ? pthread_cond_timedwait(&condition_, mutex_.Native(), &deadline)
                     : pthread_cond_wait(&condition_, mutex_.Native());
    if (rc == ETIMEDOUT) {
      // A release can slip in between the time-out and retaking the mutex; it then wins and the
      // signal is not lost. Otherwise the marker makes later Release calls fail.
      if (releasing_ == nullptr) {
        releasing_ = kTimedOut;
      }
      break;
    }
    if (rc != 0) {
      ThrowPosix(COMMON_LINE_TAG("EventWaiter::Wait"), Common::ERROR_SYNC_CONDITION, rc);
    }
  }
  return releasing_ == kTimedOut ? nullptr : releasing_;
}

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {
  Wrapped(COMMON_LINE_TAG("Event::Event"), Common::ERROR_EVENT_CREATE, [&] { InitMutex(mutex_); });
}

// No Wait may still be in progress, because a waking Wait goes back to mutex_ and waiters_.
Event::~Event() {
  try {
    PosixLock lock(mutex_);
    waiters_.reset();
  } catch (...) {
    std::terminate();
  }
  pthread_mutex_destroy(mutex_.Native());
}

void Event::Set() {
  Wrapped(COMMON_LINE_TAG("Event::Set"), Common::ERROR_EVENT_SET, [&] {
    PosixLock lock(mutex_);
    // Waits arriving while the event is signalled return at once instead of queuing, so there is
    // nobody to wake.
    if (signalled_) {
      return;
    }
    signalled_ = true;
    if (!waiters_) {
      return;
    }
    for (EventWaiter* waiter : *waiters_) {
      // For an automatic event the first accepted release consumes the signal. If waiter A has
      // timed out and B is asleep, A refuses, B accepts and the loop stops. A manual event goes on
      // through the whole list.
      if (waiter->Release(this) && !manualReset_) {
        signalled_ = false;
        return;
      }
    }
  });
}

void Event::Reset() {
  Wrapped(COMMON_LINE_TAG("Event::Reset"), Common::ERROR_EVENT_RESET, [&] {
    PosixLock lock(mutex_);
    signalled_ = false;
  });
}

void Event::Wait() { Wait(kInfinite); }

bool Event::Wait(unsigned ms) {
  return Wrapped(COMMON_LINE_TAG("Event::Wait"), Common::ERROR_EVENT_WAIT, [&] {
    EventWaiter waiter;
    {
      // This lock ends with the inner block: sleeping with it held would keep Set from ever
      // reaching the waiter.
      PosixLock lock(mutex_);
      if (signalled_) {
        if (!manualReset_) {
          signalled_ = false;
        }
        return true;
      }
      if (ms == 0) {
        return false;
      }
      if (!waiters_) {
        waiters_ = std::make_unique<std::list<EventWaiter*>>();
      }
      waiters_->push_back(&waiter);
    }
    Event* released = nullptr;
    try {
      released = waiter.Wait(ms);
    } catch (...) {
      PosixLock lock(mutex_);
      waiters_->remove(&waiter);
      throw;
    }
    PosixLock lock(mutex_);
    // The waiter must leave the list under the event's mutex before it goes out of scope, since
    // Set uses the listed pointers while holding that mutex. The error path above does the same.
    waiters_->remove(&waiter);
    return released == this;
  });
}

size_t Event::WaitingCount() {
  PosixLock lock(mutex_);
  return waiters_ ? waiters_->size() : 0;
}
