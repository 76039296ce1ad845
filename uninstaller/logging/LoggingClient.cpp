/*
 * Starts logging for a program and carries the core library's trace events and printf-style
 * messages into the logging library's flat interface. Building an Initialize first registers the
 * trace sink through its Bind base, then installs the formatters, starts the library and, when a
 * channel is named, sets up the channels. Errors and field arrays cross the flat interface by
 * pointer cast, without conversion. Destruction ends logging first and unregisters the sink
 * afterwards.
 */
#include "logging/LoggingClient.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Error.h"
#include "core/ErrorFormat.h"
#include "core/StringConversion.h"
#include "logging/ChannelConfig.h"
#include "logging/LoggingManager.h"

namespace Logging {
namespace {

constexpr uint32_t kApplicationMaxSize = 0x100000;
constexpr uint32_t kApplicationMaxFiles = 10;

// Every Bind ever made; only the first registers. Never decreased.
std::atomic<uint32_t> BindInstances{0};

// A plain cast with no check: the pointer must come from AsLogError or otherwise point to a live
// Common::Error.
const Common::Error& AsError(const _log_error_t* error) { return *reinterpret_cast<const Common::Error*>(error); }

const _log_error_t* AsLogError(const Common::Error& error) { return reinterpret_cast<const _log_error_t*>(&error); }

// A copy of text from Logging_Malloc; null when memory runs out.
char* MallocCopy(const std::string& text) {
  auto* copy = static_cast<char*>(Logging_Malloc(static_cast<uint32_t>(text.size() + 1)));
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Each byte widened to one UTF-16 unit.
void AppendWidened(Common::String& out, const char* text) {
  if (!text) return;
  // The cast keeps bytes of 0x80 and up from being sign-extended: 0xE9 becomes 0x00E9, where a
  // signed char would give 0xFFE9. UTF-8 is not decoded, so a two-byte character turns into two
  // units.
  for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
}

}  // namespace

// ---- Start settings

InitConfigBase::~InitConfigBase() {
  // free matches the strdup in InitConfig, so a text put into these fields must come from malloc.
  // Fields left unset are null from the base constructor, which free accepts.
  free(const_cast<char*>(dir));
  free(const_cast<char*>(configDir));
  free(const_cast<char*>(configFile));
}

InitConfig::InitConfig(const Common::String& folder, bool controlPipe, bool listener, XmlConfigType type) {
  std::string utf8;
  Common::ConvertToUtf8(utf8, folder.c_str(), folder.size());
  dir = strdup(utf8.c_str());
  ControlPipe = controlPipe;
  Listener = listener;
  // The enumeration hides the flat field of the same name.
  static_cast<_log_init_config_t&>(*this).XmlConfigType = type;
}

// ---- Formatters

void ErrorFormatter::FormatCommonError(const char* channel, int level, const _log_error_t* error, char** text,
                                       uint8_t brief, uint16_t* module, uint16_t* code) {
  if (!error) return;
  const Common::Error& value = AsError(error);
  if (text) {
    Common::String wide;
    if (brief) {
      value.GetText(wide);
    } else {
      wide = Common::FormatEventMessage(channel, static_cast<Common::EventLevel>(level), value);
    }
    std::string utf8;
    Common::ConvertToUtf8(utf8, wide.c_str(), wide.size());
    *text = MallocCopy(utf8);
  }
  if (module) *module = static_cast<uint16_t>(Common::GetModuleCode(value.GetCode()));
  if (code) *code = static_cast<uint16_t>(Common::GetErrorCode(value.GetCode()));
}

void FieldFormatter::FormatField(const unsigned short* text, const _log_event_field* fields, int fieldCount,
                                 char** out) {
  if (!out) return;
  // A null text counts as empty. With text Done and fields a=1 and b=2 the result is Done; a="1",
  // b="2", and without fields it is the text alone.
  Common::String wide = text ? text : Common::String();
  if (fields && fieldCount > 0) {
    wide.push_back(';');
    wide.push_back(' ');
    for (int i = 0; i < fieldCount; ++i) {
      if (i > 0) {
        wide.push_back(',');
        wide.push_back(' ');
      }
      AppendWidened(wide, fields[i].name);
      wide.push_back('=');
      wide.push_back('"');
      wide += ConvertToString(fields[i].value);
      wide.push_back('"');
    }
  }
  std::string utf8;
  Common::ConvertToUtf8(utf8, wide.c_str(), wide.size());
  *out = MallocCopy(utf8);
}

Common::String FieldFormatter::ConvertToString(const EventVariant& value) {
  // The type number picks the member to read, and some numbers share one: 0 and 5 print as signed,
  // 1 and 6 as unsigned, 2 and 3 as floating point.
  switch (value.type) {
    case 0:
    case 5: return Common::ToString(static_cast<long long>(value.i64));
    case 1:
    case 6: return Common::ToString(static_cast<unsigned long long>(value.u64));
    case 2:
    case 3: return Common::ToString(value.dbl);
    case 4: return value.wtext ? Common::String(value.wtext) : Common::String();
    case 7: {
      Common::String out;
      AppendWidened(out, value.text);
      return out;
    }
    case 8: return Common::ToString(value.boolean);
    default: return Common::String();
  }
}

// ---- Trace sink

Bind::Bind() {
  // fetch_add returns the count before the addition, so the first Bind sees 0 and the second sees
  // 1, even when two threads build them at once.
  if (BindInstances.fetch_add(1) == 0) {
    Common::AddTraceLogic(*this);
    registered_ = 1;
  }
}

Bind::~Bind() {
  if (registered_) Common::RemoveTraceLogic(*this);
}

void Bind::Trace(const char* channel, Common::EventLevel level, unsigned module, unsigned code,
                 const unsigned short* text) {
  _log_tracer_t* table = Logging_GetTracer();
  table->Trace(table, channel, level, static_cast<uint16_t>(module), static_cast<uint16_t>(code), text);
}

void Bind::TraceWithFields(const char* channel, Common::EventLevel level, unsigned module, unsigned code,
                           const unsigned short* text, const Common::EventField* fields, int count) {
  // The cast below relies on Common::EventField and _log_event_field having the same layout; a
  // change to one needs the same change in the other.
  _log_tracer_t* table = Logging_GetTracer();
  table->TraceWithFields(table, channel, level, static_cast<uint16_t>(module), static_cast<uint16_t>(code), text,
                         reinterpret_cast<const _log_event_field*>(fields), count);
}

void Bind::TraceError(const char* channel, Common::EventLevel level, const Common::Error& error) {
  _log_tracer_t* table = Logging_GetTracer();
  table->TraceError(table, channel, level, AsLogError(error));
}

// ---- Start and end

Initialize::Initialize(const InitConfig& config, const char* channel, const char* consoleChannel) {
  // The formatters go in before the start, so that events raised while logging starts can already
  // be rendered.
  Logging_SetErrorFormatter(FormatCommonError);
  Logging_SetFieldFormatter(FormatField);
  cookie_ = Logging_InitializeEx(&config, nullptr);
  // Does not depend on cookie_: the channels are set up even when logging was already running.
  if (channel) ConfigureChannels(channel, consoleChannel);
}

Initialize::~Initialize() {
  // A cookie of 0 means this object did not start logging, so it must not end it.
  if (cookie_ != 0) Logging_Deinitialize(cookie_);
}

void Initialize::ConfigureChannels(const char* channel, const char* consoleChannel) {
  LogScopeConfig application(channel, kApplicationMaxSize, kApplicationMaxFiles, LogScopeConfig::CompressGzip, false);
  // The flat config belongs to this method, which frees it once the channel is tuned.
  _log_channel_config* flat = application.CreateLogConfig();
  Logging_TuneChannel(channel, flat);
  Logging_FreeChannelConfig(flat);
  Logging_SetDefaultChannel(channel);
  // Linking would create "debugger" (a predefined channel); it is linked
  // only when something already made it.
  if (Logger.ChannelExists(STDDEBUGGER_CHANNEL, true)) {
    Logging_LinkChannel(STDDEBUGGER_CHANNEL, channel);
  }
  if (consoleChannel) {
    ConsoleConfig console;
    _log_channel_config* consoleFlat = console.CreateLogConfig();
    Logging_TuneChannel(consoleChannel, consoleFlat);
    Logging_FreeChannelConfig(consoleFlat);
    Logging_LinkChannel(consoleChannel, channel);
  }
  // Comes last, so that the configuration is applied over the channels made above.
  Logging_ReadConfiguration();
}

}  // namespace Logging

void Log(_log_line_tag tag, int level, const char* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logging_LogWithTag(channel, level, format, args, tag);
  va_end(args);
}
