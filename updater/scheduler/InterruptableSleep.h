// A sleep that another thread can cut short.
//
// Thread-safe: one thread sleeps, any thread may interrupt. An interrupt that
// arrives while nobody sleeps is remembered, so the next sleep returns at once;
// every return from a sleep clears the pending interrupt.
#pragma once

#include <chrono>
#include <condition_variable>

#include "utils/Mutex.h"

namespace Tarvik {

// Points of the steady clock with microsecond resolution. Departs from the
// documented wall clock: a step of the wall clock (an NTP step, a corrected
// real-time clock, a manual change) would hold every task back by the length
// of a step back, or run them all at once after a step forward. The
// scheduler's tasks are "every N" tasks and need no wall-clock time.
using Clock = std::chrono::steady_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

class InterruptableSleep {
public:
    InterruptableSleep() = default;
    InterruptableSleep(const InterruptableSleep&) = delete;
    InterruptableSleep& operator=(const InterruptableSleep&) = delete;

    // Returns once `time` has passed or an interrupt is (or becomes) pending.
    // Spurious wake-ups wait again.
    void sleep_until(TimePoint time);

    // Returns once an interrupt is (or becomes) pending.
    void sleep();

    // Wakes the sleeper, or makes the next sleep return at once.
    void interrupt();

private:
    Korvane::Mutex mutex_;
    bool interrupted_ GUARDED_BY(mutex_) = false;
    std::condition_variable wakeup_;
};

}  // namespace Tarvik
