#pragma once

// Logs one printf-style event through a logging manager, as the logging
// macros of a program do. Header-only; tests that include it link
// uninstaller_logging.

#include <cstdarg>

#include "logging/LoggingManager.h"

namespace UninstallerTest {

inline void LogTo(Logging::LoggingManager& manager, const char* channel, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

inline void LogTo(Logging::LoggingManager& manager, const char* channel, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  manager.Log(channel, level, nullptr, format, &args, false);
  va_end(args);
}

}  // namespace UninstallerTest
