// The calling thread's identity and a sleep that outlasts signals.
#pragma once

#include <cstdint>

namespace Common {

// The calling thread's POSIX thread handle as a number; never 0, which the
// locks use for "no owner".
uint64_t GetCurrentThreadId();

// Sleeps ms milliseconds; a sleep cut short by a signal goes on for the time
// that remains.
void Sleep(unsigned ms);

}  // namespace Common
