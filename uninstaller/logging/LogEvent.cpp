#include "logging/LogEvent.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/PlainMutex.h"
#include "core/StringConversion.h"
#include "core/ThreadAnnotations.h"
#include "logging/Colorizer.h"
#include "logging/GateBackend.h"
#include "logging/Platform.h"
#include "logging/TextUtils.h"

namespace Logging {
namespace {

// vsnprintf and the texts appended to it stay below this size with their
// terminating zero: at most 16382 characters.
constexpr size_t kMessageLimit = LogEvent::kScratchSize - 1;
constexpr size_t kTimestampLimit = 31;   // 30 characters
constexpr size_t kIdentityLimit = 32;    // 31 characters
constexpr size_t kDesignatorLimit = 15;  // 14 characters
constexpr size_t kSignatureLength = 11;  // letter, 8 digits, ": "
// Flag bits that change the message text.
constexpr uint32_t kMessageBits = OWN_KEEP_ESCAPES | OF_DUMPERROR | OF_DUMPLINE | OF_DUMPFUNCTION;
constexpr uint32_t kBodyBits = OF_SIGNATURE | OF_NOLF;

// The process-wide texts of every event; the lock keeps a first OF_TZD
// timestamp on one thread from racing Initialize on another.
Common::PlainMutex processTextsLock;
std::string processName GUARDED_BY(processTextsLock);
char designator[16] GUARDED_BY(processTextsLock) = "";
// Counts the designators made (written under processTextsLock), so that a
// thread's copy of the designator knows when it is out of date; 0: none yet.
std::atomic<unsigned> designatorVersion{0};

// Texts each thread makes once and reuses for its events.
struct ThreadTexts {
  // The timestamp down to the second, "YYYY-MM-DD HH:MM:SS:", of the epoch
  // second `second` read as the fields below (secondLength 0: none yet).
  time_t second = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, secondOfMinute = 0;
  char secondText[kTimestampLimit] = "";
  size_t secondLength = 0;
  // A copy of the designator of version designatorVersion.
  unsigned designatorVersion = 0;
  char designator[16] = "";
  // "%llu " of this thread's pthread_self() (tidLength 0: not made yet).
  char tid[kIdentityLimit] = "";
  size_t tidLength = 0;
};
thread_local ThreadTexts threadTexts;

void MakeDesignator() REQUIRES(processTextsLock) {
  time_t now = time(nullptr);
  struct tm local {};
  struct tm utc {};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  utc.tm_isdst = local.tm_isdst;
  long offset = static_cast<long>(mktime(&local) - mktime(&utc));
  int hours = static_cast<int>(offset / 3600);
  int minutes = static_cast<int>((labs(offset) / 60) % 60);
  snprintf(designator, kDesignatorLimit, "%+.02i:%02i ", hours, minutes);
  designatorVersion.fetch_add(1, std::memory_order_release);
}

// This thread's copy of the designator, made first when there is none.
const char* ThreadDesignator() {
  ThreadTexts& texts = threadTexts;
  unsigned version = designatorVersion.load(std::memory_order_acquire);
  if (version == 0 || version != texts.designatorVersion) {
    Common::PlainLock lock(processTextsLock);
    if (!designator[0]) MakeDesignator();
    memcpy(texts.designator, designator, sizeof texts.designator);
    texts.designatorVersion = designatorVersion.load(std::memory_order_relaxed);
  }
  return texts.designator;
}

// The timestamp as snprintf makes it from every field; for the times the
// thread's text down to the second cannot serve.
size_t FormatTimestamp(const Common::DateTime& time, char (&out)[32]) {
  int written = snprintf(out, kTimestampLimit, "%04i-%02i-%02i %02i:%02i:%02i:%03i ", time.GetYear(), time.GetMonth(),
                         time.GetDay(), time.GetHour(), time.GetMinute(), time.GetSecond(), time.GetMillisecond());
  return written < 0 ? 0 : std::min(static_cast<size_t>(written), kTimestampLimit - 1);
}

char LevelLetter(int level) {
  static constexpr char kLetters[] = {' ', 'D', 'I', 'W', 'E', 'C'};
  return level >= 1 && level <= 5 ? kLetters[level] : ' ';
}

// The qualified function name of a tag; empty without one.
std::string FunctionName(const _log_line_tag* tag) {
  if (!tag || !tag->function) return {};
  int length = 0;
  const char* name = QualifiedFunction(tag->function, length);
  return std::string(name, static_cast<size_t>(length));
}

// "L01ABCDEF: ", the level letter and the module and code as eight upper-case
// hex digits, into out; its length. Written by hand: every record of a
// channel with signatures makes one.
size_t WriteSignature(char letter, uint32_t number, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out[0] = letter;
  for (int i = 8; i >= 1; --i, number >>= 4) out[i] = kDigits[number & 0xF];
  out[9] = ':';
  out[10] = ' ';
  return kSignatureLength;
}

// Appends to scratch at length within the message limit; the new length.
size_t Append(char* scratch, size_t length, const char* format, ...) __attribute__((format(printf, 3, 4)));
size_t Append(char* scratch, size_t length, const char* format, ...) {
  if (length >= kMessageLimit - 1) return length;
  va_list args;
  va_start(args, format);
  int written = vsnprintf(scratch + length, kMessageLimit - length, format, args);
  va_end(args);
  if (written < 0) return length;
  return std::min(length + static_cast<size_t>(written), kMessageLimit - 1);
}

}  // namespace

// ---- Construction

LogEvent::LogEvent(const char* channel, uint16_t module, uint16_t code, int level, const unsigned short* text,
                   const _log_event_field* fields, int fieldCount) {
  this->channel = channel;
  this->level = level;
  this->module = module;
  this->code = code;
  source_.text = text;
  source_.fields = fields;
  source_.fieldCount = fieldCount;
}

LogEvent::LogEvent(const char* channel, int level, const _log_line_tag* tag, const char* format, va_list* args)
    : tag_(tag), format_(format) {
  this->channel = channel;
  this->level = level;
  if (args) {
    va_copy(args_, *args);
    hasArgs_ = true;
  }
}

LogEvent::LogEvent(const char* channel, int level, const _log_error_t* error) {
  this->channel = channel;
  this->level = level;
  source_.error = error;
  if (LoggingErrorFormatter formatter = GetErrorFormatter()) {
    formatter(channel, level, error, nullptr, 0, &module, &code);
  }
}

LogEvent::LogEvent(const char* channel, int level, uint16_t module, uint16_t code, const char* rawText,
                   size_t rawLength, const char* timestamp, unsigned long long threadId)
    : rawText_(rawText), rawLength_(rawText ? rawLength : 0) {
  this->channel = channel;
  this->level = level;
  this->module = module;
  this->code = code;
  snprintf(timestamp_, kTimestampLimit, "%s", timestamp ? timestamp : "");
  snprintf(tid_, kIdentityLimit, "%llu ", threadId);
}

LogEvent::LogEvent(const NetPacket& packet)
    : LogEvent(packet.GetSourceChannel(), packet.GetLevel(), packet.GetModule(), packet.GetCode(), packet.GetMessage(),
               packet.GetMessageLength(), packet.GetTimestamp(), packet.GetThreadId()) {}

LogEvent::~LogEvent() {
  if (hasArgs_) va_end(args_);
  free(heap_);
}

// ---- Channel identity

const char* LogEvent::GetChannelID() {
  if (!channel || channel == kDiscardChannel) return channel;
  if (!channelIdMade) {
    const char* hash = strchr(channel, '#');
    channelId = hash ? std::string(channel, hash) : std::string(channel);
    channelIdMade = true;
  }
  return channelId.c_str();
}

std::string LogEvent::GetHive() const {
  if (!channel || channel == kDiscardChannel) return {};
  const char* hash = strchr(channel, '#');
  return hash ? std::string(hash + 1) : std::string();
}

bool LogEvent::ForRegularChannel() const { return !channel || channel == kDiscardChannel || !strchr(channel, '#'); }

// ---- Process-wide texts

void LogEvent::Initialize() {
  std::string name = TrimExtension(GetExeName());
  Common::PlainLock lock(processTextsLock);
  processName = name;
  MakeDesignator();
}

std::string LogEvent::ProcessName() {
  Common::PlainLock lock(processTextsLock);
  return processName;
}

std::string LogEvent::Designator() {
  Common::PlainLock lock(processTextsLock);
  if (!designator[0]) MakeDesignator();
  return designator;
}

// ---- Text pieces

void LogEvent::MakeTime() {
  if (timeMade_) return;
  time_ = Common::DateTime::Now();
  timeMade_ = true;
}

size_t LogEvent::WriteTimestamp(const Common::DateTime& time, char (&out)[32]) {
  const int millisecond = time.GetMillisecond();
  if (!time.IsValid() || millisecond < 0 || millisecond > 999) {
    return FormatTimestamp(time, out);
  }
  ThreadTexts& texts = threadTexts;
  const time_t second = time.ToTimeT();
  if (texts.secondLength == 0 || texts.second != second || texts.year != time.GetYear() ||
      texts.month != time.GetMonth() || texts.day != time.GetDay() || texts.hour != time.GetHour() ||
      texts.minute != time.GetMinute() || texts.secondOfMinute != time.GetSecond()) {
    int written = snprintf(texts.secondText, sizeof texts.secondText, "%04i-%02i-%02i %02i:%02i:%02i:", time.GetYear(),
                           time.GetMonth(), time.GetDay(), time.GetHour(), time.GetMinute(), time.GetSecond());
    // The whole text, milliseconds and blank included, must fit as it does
    // for snprintf; a longer one (a year past 9999) is left to it.
    if (written < 0 || static_cast<size_t>(written) + 4 > kTimestampLimit - 1) {
      texts.secondLength = 0;
      return FormatTimestamp(time, out);
    }
    texts.second = second;
    texts.year = time.GetYear();
    texts.month = time.GetMonth();
    texts.day = time.GetDay();
    texts.hour = time.GetHour();
    texts.minute = time.GetMinute();
    texts.secondOfMinute = time.GetSecond();
    texts.secondLength = static_cast<size_t>(written);
  }
  size_t at = texts.secondLength;
  memcpy(out, texts.secondText, at);
  out[at++] = static_cast<char>('0' + millisecond / 100);
  out[at++] = static_cast<char>('0' + millisecond / 10 % 10);
  out[at++] = static_cast<char>('0' + millisecond % 10);
  out[at++] = ' ';
  out[at] = '\0';
  return at;
}

const char* LogEvent::GetTimestamp(uint32_t flags) {
  if (!timestamp_[0]) {
    MakeTime();
    WriteTimestamp(time_, timestamp_);
  }
  if (!(flags & OF_TZD)) return timestamp_;
  if (!timestampTzd_[0]) {
    // Date, 'T', the time without its closing blank, then the designator.
    size_t length = strlen(timestamp_);
    memcpy(timestampTzd_, timestamp_, length + 1);
    if (length > 10) timestampTzd_[10] = 'T';
    if (char* blank = strrchr(timestampTzd_, ' ')) {
      *blank = '\0';
      length = static_cast<size_t>(blank - timestampTzd_);
    }
    const char* zone = ThreadDesignator();
    size_t zoneLength = std::min(strlen(zone), sizeof timestampTzd_ - 1 - length);
    memcpy(timestampTzd_ + length, zone, zoneLength);
    timestampTzd_[length + zoneLength] = '\0';
  }
  return timestampTzd_;
}

const char* LogEvent::GetTid() {
  if (!tid_[0]) {
    ThreadTexts& texts = threadTexts;
    if (texts.tidLength == 0) {
      int written = snprintf(texts.tid, sizeof texts.tid, "%llu ", static_cast<unsigned long long>(pthread_self()));
      texts.tidLength = written < 0 ? 0 : std::min(static_cast<size_t>(written), sizeof texts.tid - 1);
    }
    memcpy(tid_, texts.tid, texts.tidLength + 1);
  }
  return tid_;
}

const char* LogEvent::GetPName() {
  if (pname_.empty()) {
    pname_ = ProcessName();
    if (pname_.empty()) {
      Initialize();
      pname_ = ProcessName();
    }
  }
  return pname_.c_str();
}

const char* LogEvent::GetPid() {
  if (!pid_[0]) snprintf(pid_, kIdentityLimit, "(%lu) ", static_cast<unsigned long>(getpid()));
  return pid_;
}

// ---- Message

size_t LogEvent::AppendLineTag(size_t length, uint32_t flags) {
  if (!tag_) return length;
  bool line = flags & OF_DUMPLINE;
  bool function = flags & OF_DUMPFUNCTION;
  if (!line && !function) return length;
  const char* file = tag_->file ? tag_->file : "";
  int lineNumber = static_cast<int>(tag_->line);
  std::string name = function ? FunctionName(tag_) : std::string();
  if (line && function) {
    return Append(scratch_, length, " file: %s line: %i %.*s()", file, lineNumber, static_cast<int>(name.size()),
                  name.c_str());
  }
  if (line) return Append(scratch_, length, " file: %s line: %i", file, lineNumber);
  if (function) {
    return Append(scratch_, length, " %.*s()", static_cast<int>(name.size()), name.c_str());
  }
  return length;
}

// Formats the caller's arguments into scratch at length, within the message
// limit; the new length. An event made without arguments takes its format as
// plain text: a '%' in it must not read arguments that are not there.
size_t LogEvent::FormatArguments(size_t length) {
  if (!hasArgs_) return Append(scratch_, length, "%s", format_);
  va_list args;
  va_copy(args, args_);
  int written = vsnprintf(scratch_ + length, kMessageLimit - length, format_, args);
  va_end(args);
  if (written < 0) {
    scratch_[length] = '\0';
    return length;
  }
  return std::min(length + static_cast<size_t>(written), kMessageLimit - 1);
}

void LogEvent::FormatPrintf(uint32_t flags) {
  size_t length = 0;
  scratch_[0] = '\0';
  if (format_) {
    length = FormatArguments(0);
    scratch_[kScratchSize - 1] = '\0';
  }
  length = AppendLineTag(length, flags);
  message_.assign(scratch_, length);
}

void LogEvent::FormatEnter(uint32_t flags) {
  MakeTime();
  enter_->enterSeconds = time_.ToTimeT();
  enter_->enterMilliseconds = time_.GetMillisecond();
  std::string name = FunctionName(tag_);
  scratch_[0] = '\0';
  size_t length = Append(scratch_, 0, ">> %.*s ID=%llu ", static_cast<int>(name.size()), name.c_str(),
                         static_cast<unsigned long long>(enter_->identity));
  if (format_ && length < kMessageLimit - 1) length = FormatArguments(length);
  length = AppendLineTag(length, flags & ~OF_DUMPFUNCTION);
  message_.assign(scratch_, length);
}

void LogEvent::FormatLeave() {
  MakeTime();
  std::string name = FunctionName(tag_);
  scratch_[0] = '\0';
  size_t length = Append(scratch_, 0, "<< %.*s ID=%llu %s", static_cast<int>(name.size()), name.c_str(),
                         static_cast<unsigned long long>(leave_->identity), leftByException_ ? "exception!!! " : "");
  if (length < kMessageLimit - 1) {
    Common::DateTime entered = Common::DateTime::FromTimeT(leave_->enterSeconds).ToLocalTime();
    if (entered.IsValid()) entered.AddMilliseconds(leave_->enterMilliseconds);
    double seconds = static_cast<double>(time_ - entered) / 1000.0;
    length = Append(scratch_, length, "took %.3f seconds.", seconds);
  }
  message_.assign(scratch_, length);
}

// Renders the message from the event's source; whether it changed.
bool LogEvent::RenderSource(uint32_t flags) {
  if (source_.error) {
    if (!message_.empty() && !((flags ^ lastFlags_) & OF_DUMPERROR)) return false;
    message_.clear();
    if (LoggingErrorFormatter formatter = GetErrorFormatter()) {
      char* text = nullptr;
      formatter(channel, level, source_.error, &text, (flags & OF_DUMPERROR) ? 0 : 1, nullptr, nullptr);
      if (text) message_ = text;
      free(text);
    }
    return true;
  }
  if (source_.text) {
    LoggingFieldFormatter formatter = GetFieldFormatter();
    if (source_.fields && source_.fieldCount > 0 && formatter) {
      char* text = nullptr;
      formatter(source_.text, source_.fields, source_.fieldCount, &text);
      message_ = text ? text : "";
      free(text);
    } else {
      Common::ConvertToUtf8(message_, source_.text);
    }
    return true;
  }
  if (enter_) {
    FormatEnter(flags);
    return true;
  }
  if (leave_) {
    FormatLeave();
    return true;
  }
  if (format_ || tag_) {
    FormatPrintf(flags);
    return true;
  }
  if (rawText_) {
    message_.clear();
    return !(body_ && !((flags ^ lastFlags_) & kMessageBits));
  }
  return false;
}

const std::string& LogEvent::FormatMessageText(uint32_t flags, bool& changed) {
  changed = false;
  if (!message_.empty() && !((flags ^ lastFlags_) & kMessageBits)) return message_;
  changed = RenderSource(flags);
  if (!(flags & OWN_KEEP_ESCAPES) && message_.find("\033[") != std::string::npos && RemoveEscapeChars()) {
    changed = true;
  }
  lastFlags_ = flags;
  return message_;
}

bool LogEvent::RemoveEscapeChars() {
  bool removed = false;
  size_t pos = 0;
  while ((pos = message_.find("\033[", pos)) != std::string::npos) {
    // A sequence cut off by the end of the message goes with its tail, so
    // no ESC byte of a colour sequence is left behind.
    size_t end = pos + 2;
    while (end < message_.size() && ((message_[end] >= '0' && message_[end] <= '9') || message_[end] == ';')) {
      ++end;
    }
    if (end == message_.size()) {
      message_.erase(pos);
      return true;
    }
    const char* start = message_.c_str() + pos;
    const char* p = start;
    int attr, fg, bg;
    if (Colorizer::ParseSequence(p, attr, fg, bg) && p != start) {
      message_.erase(pos, static_cast<size_t>(p - start));
      removed = true;
      pos = 0;  // a removal may join a new sequence before it
      continue;
    }
    ++pos;
  }
  return removed;
}

// ---- Output

char* LogEvent::BodyBuffer(size_t size) {
  if (size <= kScratchSize) return scratch_;
  if (heapSize_ < size) {
    char* grown = static_cast<char*>(realloc(heap_, size));
    if (!grown) return nullptr;
    heap_ = grown;
    heapSize_ = size;
  }
  return heap_;
}

const char* LogEvent::GetOutputBuffer(uint32_t flags, const PrefixParams& params, size_t& length) {
  bool changed = false;
  FormatMessageText(flags, changed);

  std::string prefix;
  if (params.raw) {
    prefix = params.prefix ? params.prefix : "";
  } else {
    ProcessTemplateParam all;
    all.mask = TEMPLATE_PID | TEMPLATE_PNAME | TEMPLATE_DATE | TEMPLATE_TARGET;
    all.target = channel == kDiscardChannel ? nullptr : channel;
    prefix = ProcessTemplate(params.prefix, all, nullptr);
  }
  // A body is reused only for the same body flags and the same prefix: two
  // channels with different prefixes must each get their own.
  if (!changed && body_ && ((flags ^ bodyFlags_) & kBodyBits) == 0 && prefix == bodyPrefix_) {
    length = bodyLength_;
    return body_;
  }

  const char* eol = (flags & OF_NOLF) ? "" : "\n";
  size_t eolLength = strlen(eol);
  size_t size =
      prefix.size() + message_.size() + rawLength_ + eolLength + ((flags & OF_SIGNATURE) ? kSignatureLength : 0);
  char* out = BodyBuffer(size + 1);
  if (!out) {
    length = 0;
    return "";
  }
  size_t at = 0;
  if (flags & OF_SIGNATURE) at = WriteSignature(LevelLetter(level), (static_cast<uint32_t>(module) << 16) | code, out);
  memcpy(out + at, prefix.data(), prefix.size());
  at += prefix.size();
  memcpy(out + at, message_.data(), message_.size());
  at += message_.size();
  if (rawLength_) memcpy(out + at, rawText_, rawLength_);
  at += rawLength_;
  memcpy(out + at, eol, eolLength);
  at += eolLength;
  out[at] = '\0';

  body_ = out;
  bodyLength_ = at;
  bodyFlags_ = flags & kBodyBits;
  bodyPrefix_ = std::move(prefix);
  length = at;
  return body_;
}

size_t LogEvent::GetOutputBuffer(uint32_t flags, const PrefixParams& params, std::vector<char>& out) {
  // The head's pieces are the event's own texts, which the body leaves alone.
  const char* pieces[4];
  size_t lengths[4];
  size_t count = 0, headLength = 0;
  auto add = [&](const char* piece) {
    pieces[count] = piece;
    lengths[count] = strlen(piece);
    headLength += lengths[count++];
  };
  if (flags & OF_TIMESTAMP) add(GetTimestamp(flags));
  if (flags & OF_PNAME) add(GetPName());
  if (flags & OF_PID) add(GetPid());
  if (flags & OF_TID) add(GetTid());
  size_t bodyLength = 0;
  const char* body = GetOutputBuffer(flags, params, bodyLength);
  out.resize(headLength + bodyLength);
  char* at = out.data();
  for (size_t i = 0; i < count; ++i) {
    memcpy(at, pieces[i], lengths[i]);
    at += lengths[i];
  }
  if (bodyLength) memcpy(at, body, bodyLength);
  return out.size();
}

}  // namespace Logging
