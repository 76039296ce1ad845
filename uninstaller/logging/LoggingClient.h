// The client side of logging: one object that starts logging for a program,
// makes its application and console channels and routes the core library's
// trace events into the log, and the printf-style Log call.
//
// Threads: build and destroy Initialize on the main thread, before other
// threads log and after they stopped. Log and the trace slots of Bind may be
// called from any thread.
#pragma once

#include <cstdint>

#include "core/String.h"
#include "core/TraceLogic.h"
#include "logging/Logging.h"

namespace Logging {

inline constexpr const char* DefaultConsoleChannelID = "cout";

// The flat start settings; frees its three texts.
class InitConfigBase : public _log_init_config_t {
 public:
  enum XmlConfigType : uint32_t {
    XmlConfigNone = 0,
    XmlConfigByName = 1,
    XmlConfigAll = 2,
    XmlConfigFile = 3,
  };

  InitConfigBase() : _log_init_config_t{} {}
  ~InitConfigBase();
  InitConfigBase(const InitConfigBase&) = delete;
  InitConfigBase& operator=(const InitConfigBase&) = delete;
};

// Settings for a log folder: no configuration folder or file, default ports.
class InitConfig : public InitConfigBase {
 public:
  InitConfig(const Common::String& dir, bool ControlPipe, bool Listener, XmlConfigType type);
};

// Renders core-library errors for the log.
class ErrorFormatter {
 public:
  // With text: the error's own text when brief, the full event text
  // otherwise, in a buffer from Logging_Malloc. With module and code: the
  // halves of the error's code (0 for a success). Nothing for a null error.
  static void FormatCommonError(const char* channel, int level, const _log_error_t* error, char** text, uint8_t brief,
                                uint16_t* module, uint16_t* code);
};

// Renders event fields for the log.
class FieldFormatter {
 public:
  // text, then "; name=\"value\"" for the first field and ", name=\"value\""
  // for each further one, in a buffer from Logging_Malloc. Nothing when out
  // is null.
  static void FormatField(const unsigned short* text, const _log_event_field* fields, int fieldCount, char** out);
  // The text of one field value; empty for an unknown type or a null text.
  static Common::String ConvertToString(const EventVariant& value);
};

// The logging library as the core library's trace sink. Only the first Bind
// made in the process registers itself (and unregisters when destroyed).
class Bind : public Common::TraceLogic {
 public:
  Bind();
  ~Bind() override;

  void Trace(const char* channel, Common::EventLevel level, unsigned module, unsigned code,
             const unsigned short* text) override;
  void TraceWithFields(const char* channel, Common::EventLevel level, unsigned module, unsigned code,
                       const unsigned short* text, const Common::EventField* fields, int count) override;
  void TraceError(const char* channel, Common::EventLevel level, const Common::Error& error) override;
  bool SupportsLevelFiltering() override { return true; }

  using Common::TraceLogic::Trace;
  using Common::TraceLogic::TraceError;
  using Common::TraceLogic::TraceWithFields;

  bool Registered() const { return registered_; }

 private:
  uint8_t registered_ = 0;
};

// Starts logging for the program's run: installs the formatters, binds the
// trace sink, starts the manager with config and, when channel is given,
// makes it the default log-scope channel (1 MiB x 10 gzip files in the log
// folder) with consoleChannel (may be null) linked to it. The destructor ends
// logging when this object started it.
class Initialize : public ErrorFormatter, public FieldFormatter, public Bind {
 public:
  Initialize(const InitConfig& config, const char* channel, const char* consoleChannel);
  ~Initialize() override;

  // 0 when logging was already started.
  uint32_t Cookie() const { return cookie_; }
  void ConfigureChannels(const char* channel, const char* consoleChannel);

 private:
  uint32_t cookie_ = 0;
};

}  // namespace Logging

// Logs a printf-style event; a null channel is the default channel. Build
// the tag with Logging_BuildLineTag.
void Log(_log_line_tag tag, int level, const char* channel, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
