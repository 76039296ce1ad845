#pragma once

#include "core/String.h"

// The full path of the running executable, read once from /proc/self/exe and
// kept for the life of the process; empty when it cannot be read. Safe to
// call from several threads. The text is owned by the library.
const char* DoGetExeFullPath();

namespace Common {

// DoGetExeFullPath() as UTF-16: UTF-8 sequences are decoded, and each byte of
// an invalid sequence becomes one unit of its own value. Never shortened.
String GetModulePath();

// Test seam, only tests call it: from now on DoGetExeFullPath() answers path
// (at most 4095 bytes; longer paths are refused and change nothing). Must not
// race a reader.
void SetExeFullPathForTest(const char* path);

}  // namespace Common
