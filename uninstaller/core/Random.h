#pragma once

// Fills length bytes at buffer with random bytes from "/dev/random" (strong)
// or "/dev/urandom" (not strong). Each device is opened once per process, on
// first use; a device that could not be opened is not tried again. Without a
// usable device a strong request fails (false, buffer partly written at
// most); a weak one falls back to rand(), seeded once from the time, and
// succeeds. Safe to call from several threads.
bool Randomize(void* buffer, unsigned length, bool strong);

namespace Common {

// Test seam, only tests call it: closes both devices and makes the next
// Randomize open these paths instead (null restores the system's device).
// Must not race a Randomize call.
void SetRandomDevicePathsForTest(const char* strongPath, const char* weakPath);

}  // namespace Common
