/*
 * Converts names between UTF-16 and UTF-8 through the core's string conversion and reads the wall
 * clock in milliseconds. The two array-returning functions build a string first and copy it with
 * its terminating 0 into a new[] array, so running out of memory in either step becomes null.
 */
#include "file/file_names.h"

#include <sys/time.h>

#include <algorithm>
#include <new>
#include <string>

#include "core/StringConversion.h"

char* ConvertFileNameToASCII(const u16* name) {
  if (!name) return nullptr;
  try {
    std::string utf8;
    Common::ConvertToUtf8(utf8, name, Common::kWholeText);
    char* result = new char[utf8.size() + 1];
    std::copy(utf8.c_str(), utf8.c_str() + utf8.size() + 1, result);
    return result;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

u16* ConvertFileNameFromASCII(const char* name) {
  if (!name) return nullptr;
  try {
    Common::String utf16 = ConvertFileNameFromAscii(name);
    u16* result = new u16[utf16.size() + 1];
    std::copy(utf16.c_str(), utf16.c_str() + utf16.size() + 1, result);
    return result;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Common::String ConvertFileNameFromAscii(const char* name) {
  Common::String utf16;
  if (name) Common::ConvertFromUtf8(utf16, name, Common::kWholeText);  // filled even when it answers false
  return utf16;
}

i64 CurrentTime() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Fractions of a millisecond are cut off: 5 s and 123999 µs give 5123.
  return static_cast<i64>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}
