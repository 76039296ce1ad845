// One log event on its way from a logging call to the backends. It carries
// the caller's data unformatted and renders the text of a log line only when
// a backend asks, with that backend's line flags; the rendering is kept, so
// backends asking with the same flags share one.
//
// An event is used by one thread only and never outlives its delivery. It
// holds a 16384-byte scratch buffer: keep it on the stack or in a static
// slot, never copy it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "logging/LoggingTypes.h"

namespace Logging {

class NetPacket;

// The channel name that discards an event (the all-ones pointer value).
inline const char* const kDiscardChannel = reinterpret_cast<const char*>(~uintptr_t{0});

// Bit of a backend's own flags: keep escape sequences in messages.
constexpr uint32_t OWN_KEEP_ESCAPES = 0x1;

// A scope's entry, shared by its enter and leave events.
struct ScopeRecord {
  uint64_t identity = 0;
  time_t enterSeconds = 0;
  int64_t enterMilliseconds = 0;
};

// The asking backend's message prefix: final text (raw) or a template
// expanded per event.
struct PrefixParams {
  const char* prefix = nullptr;
  bool raw = false;
};

struct CommonData {
  const char* channel = nullptr;
  int32_t level = 0;
  uint16_t module = 0;
  uint16_t code = 0;
  std::string channelId;  // made by the first GetChannelID
  bool channelIdMade = false;
};

struct SourceData {
  const unsigned short* text = nullptr;
  const _log_event_field* fields = nullptr;
  int32_t fieldCount = 0;
  const _log_error_t* error = nullptr;
};

class LogEvent : private CommonData {
 public:
  static constexpr size_t kScratchSize = 16384;

  // A trace event from the tracer interface.
  LogEvent(const char* channel, uint16_t module, uint16_t code, int level, const unsigned short* text,
           const _log_event_field* fields, int fieldCount);
  // A printf-style event; args is copied, not consumed. Without args the
  // format is taken as plain text.
  LogEvent(const char* channel, int level, const _log_line_tag* tag, const char* format, va_list* args);
  // An error event; the error formatter, when installed, fills module and code.
  LogEvent(const char* channel, int level, const _log_error_t* error);
  // A preformatted event received from another process: its message, its
  // timestamp text and its thread's identity.
  LogEvent(const char* channel, int level, uint16_t module, uint16_t code, const char* rawText, size_t rawLength,
           const char* timestamp, unsigned long long threadId);
  // An event received through the UDP gate: the packet's channel, level,
  // module, code, message, timestamp and thread. The packet must outlive
  // the event.
  explicit LogEvent(const NetPacket& packet);
  ~LogEvent();
  LogEvent(const LogEvent&) = delete;
  LogEvent& operator=(const LogEvent&) = delete;

  // Makes a printf-style event the enter or leave event of a scope.
  void SetEnter(ScopeRecord* record) { enter_ = record; }
  void SetLeave(ScopeRecord* record, bool byException) {
    leave_ = record;
    leftByException_ = byException;
  }

  const CommonData& GetCommonData() const { return *this; }
  const SourceData& GetSourceData() const { return source_; }
  // The channel name up to its first '#'; null for the default channel; the
  // discard identifier stays itself.
  const char* GetChannelID();
  // The text after the channel's first '#', or "".
  std::string GetHive() const;
  // True for the default channel or a name without '#'.
  bool ForRegularChannel() const;
  bool IsAsync() const { return async_; }
  void MarkAsync() { async_ = true; }

  const char* GetTimestamp(uint32_t flags);
  const char* GetTid();
  const char* GetPName();
  const char* GetPid();
  const std::string& FormatMessageText(uint32_t flags, bool& changed);
  // Removes colour sequences from the message (an incomplete one at its end
  // too); whether anything was removed.
  bool RemoveEscapeChars();

  // The line's body (signature, prefix, message, raw text, end of line);
  // valid until the event is formatted again or destroyed.
  const char* GetOutputBuffer(uint32_t flags, const PrefixParams& prefix, size_t& length);
  // The whole line into out (resized to it); returns its length.
  size_t GetOutputBuffer(uint32_t flags, const PrefixParams& prefix, std::vector<char>& out);

  // Writes the timestamp of a line, "YYYY-MM-DD HH:MM:SS:mmm ", of a local
  // time into out (at most 30 characters and a zero); returns its length.
  // Each thread keeps the text down to the second it last wrote, keyed by
  // the epoch second (and checked against the fields, which a change of the
  // time zone moves), so within a second only the milliseconds are written.
  static size_t WriteTimestamp(const Common::DateTime& time, char (&out)[32]);

  // Makes the process name and the time-zone designator.
  static void Initialize();
  static std::string ProcessName();
  static std::string Designator();

 private:
  void MakeTime();
  size_t FormatArguments(size_t length);
  void FormatPrintf(uint32_t flags);
  void FormatEnter(uint32_t flags);
  void FormatLeave();
  size_t AppendLineTag(size_t length, uint32_t flags);
  bool RenderSource(uint32_t flags);
  char* BodyBuffer(size_t size);

  SourceData source_;
  const _log_line_tag* tag_ = nullptr;
  const char* format_ = nullptr;
  va_list args_;
  bool hasArgs_ = false;
  const char* rawText_ = nullptr;
  size_t rawLength_ = 0;
  ScopeRecord* enter_ = nullptr;
  ScopeRecord* leave_ = nullptr;
  bool leftByException_ = false;
  Common::DateTime time_;
  bool timeMade_ = false;
  char timestamp_[32] = "";
  char timestampTzd_[32] = "";
  char tid_[32] = "";
  char pid_[32] = "";
  std::string pname_;  // this event's copy of the process name
  uint32_t lastFlags_ = 0;
  std::string message_;
  char* body_ = nullptr;
  size_t bodyLength_ = 0;
  uint32_t bodyFlags_ = 0;  // OF_SIGNATURE and OF_NOLF of the body
  std::string bodyPrefix_;  // the prefix the body was made with
  char* heap_ = nullptr;    // heap body, when a body outgrows scratch
  size_t heapSize_ = 0;
  char scratch_[kScratchSize];
  bool async_ = false;
};

}  // namespace Logging
