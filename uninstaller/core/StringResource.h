// Named UTF-16 strings of the resource module's "resource.xml".
#pragma once

#include "core/String.h"

// The text of the string resource name, owned by the library and valid until
// the process ends; null when there is no resource module, no
// "resource.xml" or no such string. The file is opened at the first call
// (once, also when it is missing) and closed at process exit. Any thread may
// call it.
const unsigned short* LoadStringResource(const char* name);

// The same text as a copy; empty when LoadStringResource gives null.
Common::String LoadStringResourceText(const char* name);
