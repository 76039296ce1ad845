// Whether a debugger is attached to this process: on Linux a tracer named by
// "TracerPid" in /proc/self/status.
#pragma once

namespace Common {

bool IsDebuggerAttached();

// Test seam: -1 asks the system again (the default), 0 and 1 are the answer
// to give.
void SetDebuggerAttachedForTest(int answer);

}  // namespace Common
