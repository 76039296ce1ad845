// The logging library's small platform functions: the millisecond clock,
// sleeping, identities, function names of log lines, number texts, splitting
// of configuration texts and listing of files. All may be called from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Logging {

// Milliseconds of the monotonic clock, modulo 2^32. Compare two readings by
// their unsigned difference, which stays right across the wrap.
uint32_t GetTimeInMillisec();
// Sleeps ms milliseconds, resuming after interruptions.
void Sleep(unsigned ms);
unsigned long GetCurrentProcessId();
// The calling thread's POSIX handle as a number.
unsigned long long GetCurrentThreadId();

// The qualified function name inside a compiler-made signature
// ("void A::B(int)" gives "A::B"); length receives its length. Points into
// signature.
const char* QualifiedFunction(const char* signature, int& length);
std::string dword2str(unsigned value);
// Appends the non-empty pieces of text between separators to parts.
void Split(const std::string& text, char separator, std::vector<std::string>& parts);

using EnumerateCallback = bool (*)(const std::string& path, const char* name, unsigned long long modified,
                                   void* context);
// Calls callback for every regular file (links followed) of folder whose name
// starts with prefix and whose extension is exactly extension (each null for
// any), until it returns false. A folder that cannot be opened calls nothing.
void EnumerateFiles(const char* folder, const char* prefix, const char* extension, EnumerateCallback callback,
                    void* context);

}  // namespace Logging
