#include "logging/ConsoleBackend.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "logging/Colorizer.h"

namespace Logging {
namespace {

constexpr char kEsc = '\033';

const char* LevelColour(int level) {
  if (level < INFORMATION) return "\033[1;30m";
  if (level == INFORMATION) return "\033[1;32m";
  if (level == WARNING) return "\033[1;33m";
  return "\033[1;31m";
}

void WritePrefixes(LogEvent& event, uint32_t flags, FILE* stream) {
  if (flags & OF_TIMESTAMP) fputs(event.GetTimestamp(flags), stream);
  if (flags & OF_PNAME) fputs(event.GetPName(), stream);
  if (flags & OF_PID) fputs(event.GetPid(), stream);
  if (flags & OF_TID) fputs(event.GetTid(), stream);
}

bool SequenceByte(char c) { return (c >= '0' && c <= '9') || c == ';'; }

// Writes text, passing complete colour sequences ESC '[' digits/';' 'm'
// through the colorizer (so they reach only a terminal) and dropping a
// sequence closed by any other byte, that byte included. A sequence cut off
// by the end of the text stays as collected.
void WriteWithSequences(const char* text, size_t length, FILE* stream, Colorizer& colorizer) {
  size_t i = 0;
  while (i < length) {
    if (text[i] != kEsc || i + 1 >= length || text[i + 1] != '[') {
      fputc(text[i++], stream);
      continue;
    }
    size_t end = i + 2;
    while (end < length && SequenceByte(text[end])) ++end;
    if (end < length) {
      bool complete = text[end] == 'm';
      ++end;
      if (!complete) {
        i = end;
        continue;
      }
    }
    colorizer.Escape(std::string(text + i, end - i).c_str());
    i = end;
  }
}

}  // namespace

void ConsoleBackend::HandleEvent(LogEvent& event) {
  const uint32_t flags = GetFlags();
  const int level = event.GetCommonData().level;
  const char* colour = (flags & OF_HIGHLIGHT) ? LevelColour(level) : nullptr;
  size_t length = 0;
  const char* text = event.GetOutputBuffer(flags, MessagePrefix(Config, GetOwnFlags()), length);
  const bool toStderr = !(flags & OF_NOSTDERR) && level >= WARNING;
  FILE* stream = toStderr ? stderr : stdout;
  const bool escapes = memchr(text, kEsc, length) != nullptr;
  if (!colour && !escapes) {
    WritePrefixes(event, flags, stream);
    fwrite(text, 1, length, stream);
    fflush(stream);
    return;
  }
  Colorizer colorizer(toStderr);
  if (colour) colorizer.Escape(colour);
  WritePrefixes(event, flags, stream);
  if (!escapes) {
    fwrite(text, 1, length, stream);
  } else {
    WriteWithSequences(text, length, stream, colorizer);
  }
  if (colour) colorizer.Escape(nullptr);
  fflush(stream);
}

}  // namespace Logging
