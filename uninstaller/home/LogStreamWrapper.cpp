#include "home/LogStreamWrapper.h"

#include <cstdarg>
#include <utility>

#include "core/ErrorFormat.h"
#include "core/StringConversion.h"
#include "logging/Logging.h"

namespace Home {

namespace {

// The one place that reaches the logging library.
void LogFormatted(_log_line_tag tag, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logging_LogWithTag(nullptr, level, format, args, tag);
  va_end(args);
}

}  // namespace

LogStreamWrapper::LogStreamWrapper(const Sink& sink) : sink_(sink) {}

LogStreamWrapper::~LogStreamWrapper() noexcept { sink_(str()); }

LogStreamWrapper&& operator<<(LogStreamWrapper&& stream, const Common::Error& error) {
  std::string text;
  const Common::String message = Common::FormatErrorMessage(error);
  Common::ConvertToUtf8(text, message.c_str(), message.size());
  static_cast<std::ostream&>(stream) << text;
  return std::move(stream);
}

void WriteLog(const char* file, const char* function, unsigned line, int level, const std::string& text) {
  _log_line_tag tag;
  Logging_BuildLineTag(&tag, file, function, line);
  LogFormatted(tag, level, "%s", text.c_str());
}

LogStreamWrapper::Sink LogSink(const char* file, const char* function, unsigned line, int level) {
  return [file, function, line, level](const std::string& text) { WriteLog(file, function, line, level, text); };
}

}  // namespace Home
