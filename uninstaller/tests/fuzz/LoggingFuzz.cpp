/*
 * Gives logging bodies an emptied folder and ways to write through a manager's channels.
 */
#include "fuzz/LoggingFuzz.h"

#include <cstdarg>
#include <filesystem>

#include "fuzz/FuzzSupport.h"
#include "logging/LoggingManager.h"
#include "logging/LoggingTypes.h"

namespace UninstallerFuzz {

const std::string& EmptyLogFolder() {
  // The path is fixed on the first call, but the emptying below happens on each call.
  static const std::string folder = ScratchFolder() + "/logs";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

void LogLine(Logging::LoggingManager& manager, const char* channel, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Log takes a pointer to the argument list, hence this variadic wrapper.
  manager.Log(channel, level, nullptr, format, &args, false);
  va_end(args);
}

void LogToEveryChannel(Logging::LoggingManager& manager) {
  for (const std::string& name : manager.GetChannels()) {
    LogLine(manager, name.c_str(), INFORMATION, "to %s", name.c_str());
    LogLine(manager, name.c_str(), ERROR_TRACE, "error %d", 7);
  }
  LogLine(manager, nullptr, INFORMATION, "to the default channel");
  // Comes last so that it covers the lines logged above.
  manager.FlushBuffers();
}

}  // namespace UninstallerFuzz
