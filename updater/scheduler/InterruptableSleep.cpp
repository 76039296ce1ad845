/*
 * Parks a thread on a condition variable until a mutex-guarded flag is set or a deadline passes.
 */
#include "scheduler/InterruptableSleep.h"

namespace Tarvik {

void InterruptableSleep::sleep_until(TimePoint time) {
    Korvane::MutexLock lock(mutex_);
    lock.WaitUntil(wakeup_, time, [this]() REQUIRES(mutex_) { return interrupted_; });
    // Still under the lock, so an interrupt after this reset stays pending for the next sleep.
    interrupted_ = false;
}

void InterruptableSleep::sleep() {
    Korvane::MutexLock lock(mutex_);
    lock.Wait(wakeup_, [this]() REQUIRES(mutex_) { return interrupted_; });
    interrupted_ = false;
}

void InterruptableSleep::interrupt() {
    Korvane::MutexLock lock(mutex_);
    interrupted_ = true;
    wakeup_.notify_one();
}

}  // namespace Tarvik
