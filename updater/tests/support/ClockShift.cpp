/*
 * Each clock read takes the kernel's value and, for the wall and boot clocks, adds one of two
 * process-wide offsets. ClockShift has no state of its own: it sets these offsets and zeroes them
 * when created and destroyed. Other clocks pass through unchanged.
 */
#include "support/ClockShift.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// Atomic, because any thread may read a clock while a test sets an offset.
std::atomic<std::int64_t> wallOffset{0};  // nanoseconds
std::atomic<std::int64_t> bootOffset{0};  // nanoseconds

// The kernel's clock, past the C library (whose entry this file replaces).
int RealClock(clockid_t id, timespec* time) { return static_cast<int>(::syscall(SYS_clock_gettime, id, time)); }

// Adds the offset and brings tv_nsec back into 0 to 999999999. For 10 s 200000000 ns and an offset
// of -500000000, the sum is -300000000, which the final borrow turns into 9 s 700000000 ns.
void Shift(timespec& time, std::int64_t offset) {
    const std::int64_t total = static_cast<std::int64_t>(time.tv_nsec) + offset % kNanosPerSecond;
    time.tv_sec += static_cast<time_t>(offset / kNanosPerSecond + total / kNanosPerSecond);
    time.tv_nsec = static_cast<long>(total % kNanosPerSecond);
    if (time.tv_nsec < 0) {
        time.tv_nsec += kNanosPerSecond;
        time.tv_sec -= 1;
    }
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* time) noexcept {
    const int result = RealClock(id, time);
    if (result != 0) return result;
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) Shift(*time, wallOffset.load());
    if (id == CLOCK_BOOTTIME) Shift(*time, bootOffset.load());
    return 0;
}

extern "C" int gettimeofday(timeval* __restrict value, void* __restrict) noexcept {
    // Going through the replaced clock_gettime brings in the wall offset.
    timespec now{};
    const int result = clock_gettime(CLOCK_REALTIME, &now);
    if (result != 0) return result;
    value->tv_sec = now.tv_sec;
    value->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return 0;
}

namespace Korvane::Test {

ClockShift::ClockShift() {
    wallOffset = 0;
    bootOffset = 0;
}

ClockShift::~ClockShift() {
    wallOffset = 0;
    bootOffset = 0;
}

void ClockShift::SetWallClock(std::chrono::nanoseconds offset) { wallOffset = offset.count(); }

void ClockShift::SetBootClock(std::chrono::nanoseconds offset) { bootOffset = offset.count(); }

}  // namespace Korvane::Test
