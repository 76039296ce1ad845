// What the logging bodies share: a log folder emptied for each input, and
// lines for every channel a manager has.
#pragma once

#include <string>

namespace Logging {
class LoggingManager;
}

namespace UninstallerFuzz {

// The folder below the scratch folder where relative log paths go, emptied.
const std::string& EmptyLogFolder();

// One line of level for the channel (null: the default one), written at once.
void LogLine(Logging::LoggingManager& manager, const char* channel, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// A line at two levels for every channel, so that each backend opens and
// writes its output; then the buffers are flushed.
void LogToEveryChannel(Logging::LoggingManager& manager);

}  // namespace UninstallerFuzz
