// Plain types that cross the logging library's flat interface: result codes,
// line flags, line tags, event fields, the tracer table and the formatter
// hooks. Callers need none of the library's classes to use them.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of every administrative logging operation.
enum : uint32_t {
  LOGGING_RC_NOERROR = 0,
  LOGGING_RC_INTERNAL = 1,
  LOGGING_RC_INVALID_PARAM = 2,
  LOGGING_RC_REMOVE_CONSOLIDATED = 3,
  LOGGING_RC_ENDLESS_LOOP = 4,
  LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS = 5,
  LOGGING_RC_CHANNEL_DOES_NOT_EXIST = 6,
  LOGGING_RC_UNSUPPORTED_BACKEND_TYPE = 7,
  LOGGING_RC_NO_SUCH_PROPERTY = 8,
  LOGGING_RC_PROPERTY_TYPE_MISMATCH = 9,
  LOGGING_RC_NO_ACCESS = 10,
  LOGGING_RC_READ_ONLY = 11,
  // Unnamed: a malformed flat configuration, or a backend that cannot read its log.
  LOGGING_RC_UNNAMED_12 = 12,
};

// Event levels.
enum : int {
  DEBUG_TRACE = 1,
  INFORMATION = 2,
  WARNING = 3,
  ERROR_TRACE = 4,
  CRITICAL_ERROR = 5,
  BLOCKED = 6,
};

// Line flags of a channel: which parts a log line holds.
enum : uint32_t {
  OF_NATIVE_EOL = 0x4,
  OF_DEBUG = 0x8,
  OF_TIMESTAMP = 0x10,
  OF_TID = 0x20,
  OF_SIGNATURE = 0x40,
  OF_DUMPERROR = 0x80,
  OF_NOLF = 0x100,
  OF_DUMPLINE = 0x200,
  OF_DUMPFUNCTION = 0x400,
  OF_HIGHLIGHT = 0x800,
  OF_PID = 0x1000,
  OF_PNAME = 0x2000,
  OF_TZD = 0x100000,
  OF_NOSTDERR = 0x200000,
};

// The bits of a channel's line flags that a configuration may set.
constexpr uint32_t OF_CONFIG_MASK = 0x303FFC;

// The place that logged a line: source file, the compiler's function
// signature text and the line.
struct _log_line_tag {
  const char* file;
  const char* function;
  uint32_t line;
};

namespace Logging {

// The value of one named event field: a type word, then the value.
// Types: 0 and 5 signed 64-bit, 1 and 6 unsigned 64-bit, 2 and 3 double,
// 4 UTF-16 text, 7 8-bit text, 8 bool.
struct EventVariant {
  uint32_t type;
  union {
    int64_t i64;
    uint64_t u64;
    double dbl;
    const unsigned short* wtext;
    const char* text;
    bool boolean;
  };
};

}  // namespace Logging

// One named value of an event.
struct _log_event_field {
  const char* name;
  Logging::EventVariant value;
};

// An opaque reference to a Common::Error: the address of the error value.
struct _log_error_t;

// The callback table through which trace events enter the library, leave it
// (custom channels) and reach the panic output. Every entry receives the
// table first, so an implementation may keep its own data behind it.
struct _log_tracer_t {
  void (*AddRef)(_log_tracer_t* tracer);
  long (*Release)(_log_tracer_t* tracer);
  void (*Trace)(_log_tracer_t* tracer, const char* channel, int level, uint16_t module, uint16_t code,
                const unsigned short* text);
  void (*TraceWithFields)(_log_tracer_t* tracer, const char* channel, int level, uint16_t module, uint16_t code,
                          const unsigned short* text, const _log_event_field* fields, int fieldCount);
  void (*TraceError)(_log_tracer_t* tracer, const char* channel, int level, const _log_error_t* error);
};

// Renders an error. Stores a text allocated with Logging_Malloc in *text when
// text is given (the library frees it with free), and the error's module and
// code numbers when their places are given.
using LoggingErrorFormatter = void (*)(const char* channel, int level, const _log_error_t* error, char** text,
                                       uint8_t brief, uint16_t* module, uint16_t* code);
// Renders a UTF-16 text with its fields into a text allocated with
// Logging_Malloc.
using LoggingFieldFormatter = void (*)(const unsigned short* text, const _log_event_field* fields, int fieldCount,
                                       char** result);

namespace Logging {

// The installed formatters; null until a client installs them. Written once
// before other threads log.
LoggingErrorFormatter GetErrorFormatter();
LoggingFieldFormatter GetFieldFormatter();
void SetErrorFormatterHook(LoggingErrorFormatter formatter);
void SetFieldFormatterHook(LoggingFieldFormatter formatter);

}  // namespace Logging

extern "C" {
// malloc(size): the allocator of every text and structure the library hands out.
void* Logging_Malloc(uint32_t size);
}
