// Moves the clocks of this test process the way the world moves a machine's:
// the wall clock steps (an NTP step, a wrong real-time clock corrected, a
// manual change) and the boot clock runs ahead (a long suspend). The
// monotonic clock is left alone, so timed waits keep their real length.
//
// Linking its library (updater_test_clockshift) replaces clock_gettime and
// gettimeofday for the whole executable; other test executables keep the C
// library's. Only CLOCK_REALTIME (and its coarse form), gettimeofday and
// CLOCK_BOOTTIME read the offsets; the kernel's own timers (an absolute wait
// on the real-time clock) do not see them.
//
// One ClockShift at a time; its setters may be called from any thread.
#pragma once

#include <chrono>

namespace Korvane::Test {

class ClockShift {
public:
    // Both offsets zero.
    ClockShift();
    // Puts both offsets back to zero.
    ~ClockShift();
    ClockShift(const ClockShift&) = delete;
    ClockShift& operator=(const ClockShift&) = delete;

    // The wall clock reads the real time plus `offset` from now on.
    void SetWallClock(std::chrono::nanoseconds offset);
    // The boot clock reads its real value plus `offset` from now on.
    void SetBootClock(std::chrono::nanoseconds offset);
};

}  // namespace Korvane::Test
