#pragma once
// File-name conversions between the layer's UTF-16 names and the system's
// UTF-8 paths, and the millisecond clock.
#include "core/String.h"
#include "file/file_object.h"

// A UTF-16 literal as the layer's name type: U16(u"..").
inline const u16* U16(const char16_t* text) { return reinterpret_cast<const u16*>(text); }

// The name in UTF-8, in a new array the caller frees with delete[]; null for
// a null name or when memory runs out.
char* ConvertFileNameToASCII(const u16* name);
// The UTF-8 name in UTF-16 with its terminating 0, in a new array the caller
// frees with delete[]; null for a null name or when memory runs out. Bytes
// that are not UTF-8 are converted as the core's conversion does.
u16* ConvertFileNameFromASCII(const char* name);
// The same, as a string.
Common::String ConvertFileNameFromAscii(const char* name);

// Milliseconds since 1970-01-01 UTC, from the wall clock.
i64 CurrentTime();
