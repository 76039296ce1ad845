// The logging library's flat interface: plain structures and functions with
// the prefix Logging_, so that programs need none of the library's classes.
// Every function works on the process's one manager and may be called from
// any thread; none throws.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "logging/ChannelConfig.h"
#include "logging/LoggingTypes.h"

// The set-up of logging, copied by Logging_InitializeEx.
struct _log_init_config_t {
  const char* dir;         // log folder of file-type channels; null: ""
  const char* configDir;   // folder of the configuration files; "": the executable's
  const char* configFile;  // the one configuration file of XmlConfigType 3
  uint8_t ControlPipe;     // open the control socket and start the worker
  uint8_t Listener;        // receive log events of other processes
  uint32_t MinPort;        // lowest port of the library's sockets; 0: 24100
  uint32_t MaxPort;        // end of the port range, excluded; 0: 24300
  uint32_t XmlConfigType;  // 0 none, 1 named after the program, 2 every ".config", 3 configFile
};

extern "C" {

// Starts logging. The manager takes over one reference on panicTracer (may be
// null) and releases it when logging ends or another replaces it. Returns the
// cookie that ends logging, never 0; 0 for a null configuration or when
// logging is already started.
uint32_t Logging_InitializeEx(const _log_init_config_t* config, _log_tracer_t* panicTracer);
// Ends logging started with cookie: 1, or 0 (changing nothing) for any other
// cookie.
uint32_t Logging_Deinitialize(uint32_t cookie);
// Reads the configuration files again.
void Logging_ReadConfiguration();
// The manager's tracer table: trace events enter the library through it.
_log_tracer_t* Logging_GetTracer();
// Logs a printf-style event synchronously; channel null is the default one.
void Logging_LogWithTag(const char* channel, int level, const char* format, va_list args, _log_line_tag tag);
// Creates or reconfigures a channel; a result code (12 for a malformed
// configuration).
uint32_t Logging_TuneChannel(const char* channel, const _log_channel_config* config);
void Logging_FreeChannelConfig(void* config);
uint32_t Logging_SetDefaultChannel(const char* channel);
// Events delivered to b also reach a; a result code.
uint32_t Logging_LinkChannel(const char* a, const char* b);
void Logging_SetErrorFormatter(LoggingErrorFormatter formatter);
void Logging_SetFieldFormatter(LoggingFieldFormatter formatter);
// Fills tag and returns it.
_log_line_tag* Logging_BuildLineTag(_log_line_tag* tag, const char* file, const char* function, uint32_t line);

}  // extern "C"
