/*
 * Builds readable text for an error chain by appending pieces to one UTF-16 string.
 * FormatErrorMessage and FormatEventMessage pass the head error to FormatErrorDetails and then let
 * FormatReasons run the same routine for each reason, without level or channel. Labels come from
 * the message file, while plain 8-bit text is widened byte by byte; 8-bit field values alone are
 * decoded as UTF-8. FormatLineTag works separately on 8-bit text and also supplies one of the
 * detail lines.
 */
#include "core/ErrorFormat.h"

#include <cinttypes>
#include <cstdio>

#include "core/MessageTexts.h"
#include "core/StringConversion.h"

namespace Common {

namespace {

// Lies outside the named levels 1 to 5 and makes FormatErrorDetails leave out the level line.
constexpr unsigned kNoLevel = 0xFF;

// Each byte of an 8-bit text as one unit of the same value.
void AppendWidened(String& out, const char* text) {
  for (const char* p = text; p != nullptr && *p != 0; ++p) {
    // The cast stops sign extension where char is signed: byte 0xE9 becomes unit 0x00E9, not
    // 0xFFE9.
    out.push_back(static_cast<unsigned char>(*p));
  }
}

void AppendWidened(String& out, const std::string& text) { AppendWidened(out, text.c_str()); }

void AppendMessage(String& out, const TextFromMessageFile& id) { out.append(GetTextFromMessageFile(id)); }

std::string Hex(uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes in all. Decimal needs at
  // most 21.
  char buffer[24];
  snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string Decimal(uint64_t value) {
  char buffer[24];
  snprintf(buffer, sizeof(buffer), "%llu", static_cast<unsigned long long>(value));
  return buffer;
}

// A line feed followed by "| ": the start of a continuation line.
void AppendLeftAlign(String& out) { AppendWidened(out, "\n| "); }

void AppendValueSeparator(String& out) { AppendWidened(out, ": "); }

// text with every line feed turned into a continuation line start.
void AppendAdaptMultiLineText(String& out, const String& text) {
  // Keeps a multi-line text inside the error's block: "a", line feed, "b" comes out as "a", line
  // feed, "| b".
  for (unsigned short unit : text) {
    if (unit == '\n') {
      AppendLeftAlign(out);
    } else {
      out.push_back(unit);
    }
  }
}

// A label line: continuation start, the label's message text and ": ".
void AppendLabel(String& out, const TextFromMessageFile& label) {
  AppendLeftAlign(out);
  AppendMessage(out, label);
  AppendValueSeparator(out);
}

void GetEventLevelInfo(String& out, unsigned level) {
  static const TextFromMessageFile* const kNames[] = {
      &TEXT_COMMON_EVENT_MESSAGE_LEVEL_DEBUG,          &TEXT_COMMON_EVENT_MESSAGE_LEVEL_INFORMATION,
      &TEXT_COMMON_EVENT_MESSAGE_LEVEL_WARNING,        &TEXT_COMMON_EVENT_MESSAGE_LEVEL_ERROR,
      &TEXT_COMMON_EVENT_MESSAGE_LEVEL_CRITICAL_ERROR,
  };
  AppendLabel(out, TEXT_COMMON_EVENT_MESSAGE_LEVEL);
  // The range test must come before the subtraction, since level 0 would wrap to a huge index.
  // Level 3 reads kNames[2], the warning; an unnamed level such as 7 is printed as its number.
  if (level >= 1 && level <= 5) {
    AppendMessage(out, *kNames[level - 1]);
  } else {
    AppendWidened(out, Decimal(level));
  }
}

void GetEventChannelInfo(String& out, const char* channel) {
  AppendLabel(out, TEXT_COMMON_EVENT_MESSAGE_CHANNEL);
  AppendWidened(out, channel);
}

// The value of a field: its UTF-16 string, else its 8-bit string read as
// UTF-8, else its number.
void FormatErrorField(String& out, const std::string& name, const Error& error) {
  AppendLeftAlign(out);
  AppendWidened(out, name);
  AppendValueSeparator(out);
  // The number comes last because its getter has no way to say "no such field": a name that no
  // getter knows is shown as 0x0.
  if (const unsigned short* wide = error.GetWString(name.c_str())) {
    AppendAdaptMultiLineText(out, String(wide));
    return;
  }
  if (const char* narrow = error.GetAString(name.c_str())) {
    String decoded;
    ConvertFromUtf8(decoded, narrow);
    AppendAdaptMultiLineText(out, decoded);
    return;
  }
  AppendWidened(out, Hex(error.GetNumber(name.c_str())));
}

void FormatErrorFields(String& out, const Error& error) {
  const char* list = error.IsSuccess() ? nullptr : error.GetFieldList();
  if (list == nullptr || *list == 0) {
    return;
  }
  std::string names(list);
  size_t start = 0;
  for (;;) {
    size_t comma = names.find(',', start);
    // For the last name comma is npos, and substr clamps the huge count to the end of the list.
    // With "a,b" the first pass takes one character at 0, the second everything from 2.
    FormatErrorField(out, names.substr(start, comma - start), error);
    if (comma == std::string::npos) {
      return;
    }
    start = comma + 1;
  }
}

// One error of a chain.
void FormatErrorDetails(String& out, const Error& error, bool first, unsigned level, const char* channel) {
  // The head starts without a line feed, so the whole message does not begin with an empty line; a
  // reason has to open its own line.
  if (first) {
    AppendMessage(out, TEXT_COMMON_ERROR_MESSAGE_ERROR);
  } else {
    AppendLeftAlign(out);
    AppendMessage(out, TEXT_COMMON_ERROR_MESSAGE_SUBERROR);
  }
  AppendWidened(out, " ");
  AppendWidened(out, Hex(error.GetCode()));
  String text;
  error.GetText(text);
  // An error without text ends its head line after the code, with no dangling separator.
  if (!text.empty()) {
    AppendValueSeparator(out);
    AppendAdaptMultiLineText(out, text);
  }
  if (level != kNoLevel) {
    GetEventLevelInfo(out, level);
  }
  if (channel != nullptr && *channel != 0) {
    GetEventChannelInfo(out, channel);
  }
  const LineTag tag = error.GetLineTag();
  AppendLabel(out, TEXT_COMMON_ERROR_MESSAGE_LINEINFO);
  AppendWidened(out, Hex(tag.siteId));
  if (tag.file != nullptr) {
    AppendLabel(out, TEXT_COMMON_ERROR_MESSAGE_FILEINFO);
    AppendWidened(out, tag.file);
    AppendWidened(out, ":");
    AppendWidened(out, Decimal(tag.line));
  }
  if (tag.function != nullptr) {
    AppendLabel(out, TEXT_COMMON_ERROR_MESSAGE_CODEINFO);
    AppendWidened(out, tag.function);
  }
  AppendLabel(out, TEXT_COMMON_ERROR_MESSAGE_LINEINFO);
  AppendWidened(out, FormatLineTag(tag));
  FormatErrorFields(out, error);
}

// The reasons below error, down to the first success.
void FormatReasons(String& out, const Error& error) {
  // Code 0 marks the end of the chain, so an error without reasons adds nothing. The "\n|" puts a
  // line with a lone bar before each reason, because FormatErrorDetails then begins with a line
  // feed of its own.
  for (Error reason = error.GetReason(); reason.GetCode() != 0; reason = reason.GetReason()) {
    AppendWidened(out, "\n|");
    FormatErrorDetails(out, reason, false, kNoLevel, nullptr);
  }
}

}  // namespace

std::string FormatLineTag(const LineTag& tag) {
  std::string out = Hex(tag.siteId);
  if (tag.file != nullptr) {
    out += ", ";
    out += tag.file;
    out += ":";
    out += Decimal(tag.line);
  }
  if (tag.function != nullptr) {
    out += ", ";
    out += tag.function;
  }
  return out;
}

String FormatErrorMessage(const Error& error) {
  String out;
  // Success must be caught here, as FormatErrorDetails would print it under the error heading with
  // code 0x0.
  if (error.GetCode() == 0) {
    AppendMessage(out, TEXT_COMMON_ERROR_MESSAGE_SUCCESS);
    return out;
  }
  FormatErrorDetails(out, error, true, kNoLevel, nullptr);
  FormatReasons(out, error);
  return out;
}

String FormatEventMessage(const char* channel, EventLevel level, const Error& error) {
  String out;
  FormatErrorDetails(out, error, true, static_cast<unsigned>(level), channel);
  FormatReasons(out, error);
  return out;
}

}  // namespace Common
