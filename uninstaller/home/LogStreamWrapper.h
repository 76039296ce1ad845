// How the home library (and the uninstaller) write log messages: a text is
// composed with stream insertions into a temporary LogStreamWrapper, and the
// wrapper hands it to its sink when it dies, at the end of the statement:
//
//   HOME_LOG(4, "SetupTimers") << "Setup timers is failed. ERROR: " << error;
//
// A wrapper is used by one thread; it is not shared.
#pragma once

#include <functional>
#include <sstream>
#include <string>

#include "core/Error.h"

namespace Home {

class LogStreamWrapper : public std::ostringstream {
 public:
  using Sink = std::function<void(const std::string&)>;

  explicit LogStreamWrapper(const Sink& sink);
  // Calls the sink once with the whole text, also when nothing was inserted.
  // A sink that throws, or an empty sink, ends the process.
  ~LogStreamWrapper() noexcept override;
  LogStreamWrapper(const LogStreamWrapper&) = delete;
  LogStreamWrapper& operator=(const LogStreamWrapper&) = delete;

 private:
  Sink sink_;
};

// Appends the error's full message (its details and those of every reason,
// as UTF-8) and returns the same stream.
LogStreamWrapper&& operator<<(LogStreamWrapper&& stream, const Common::Error& error);

// Sends text to the default log channel at level (1 debug, 2 information,
// 4 error), tagged with the place that logs. Never throws.
void WriteLog(const char* file, const char* function, unsigned line, int level, const std::string& text);

// A sink that calls WriteLog with the place and the level.
LogStreamWrapper::Sink LogSink(const char* file, const char* function, unsigned line, int level);

}  // namespace Home

// A temporary wrapper whose text goes to the log at level, tagged with this
// source file and line and the logging function's name.
#define HOME_LOG(level, function) ::Home::LogStreamWrapper(::Home::LogSink(__FILE__, function, __LINE__, level))
