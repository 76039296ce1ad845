/*
 * Collects a message in a temporary stream and passes the finished text to a sink, normally one
 * that logs it with its source place.
 */
#include "home/LogStreamWrapper.h"

#include <utility>

#include "core/ErrorFormat.h"
#include "core/StringConversion.h"
#include "logging/LoggingClient.h"

namespace Home {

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
  // The text goes in as an argument, so a percent sign in it is not taken for a format.
  Log(tag, level, nullptr, "%s", text.c_str());
}

LogStreamWrapper::Sink LogSink(const char* file, const char* function, unsigned line, int level) {
  // Only the pointers are captured: file and function must outlive the sink.
  return [file, function, line, level](const std::string& text) { WriteLog(file, function, line, level, text); };
}

}  // namespace Home
