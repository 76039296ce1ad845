/*
 * Turns configuration words into numbers and flags, turns those back into names, and fills
 * placeholders in templates. Word lookups scan constant tables and ignore case, while level, type
 * and result names are found by using the number as an index. Template values for the process name
 * come from the executable's path, which is read anew through /proc/self/exe on each call. Parsers
 * that return bool leave their output untouched on failure, so a caller can preset a default.
 */
#include "logging/TextUtils.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "logging/LoggingTypes.h"

namespace Logging {
namespace {

struct Placeholder {
  const char* text;
  unsigned bit;
};

// Matched with case and braces, so "{PID}" stays plain text.
constexpr Placeholder kPlaceholders[] = {
    {"{pid}", TEMPLATE_PID},
    {"{pname}", TEMPLATE_PNAME},
    {"{date}", TEMPLATE_DATE},
    {"{target}", TEMPLATE_TARGET},
};

std::string PlaceholderValue(unsigned bit, const ProcessTemplateParam& param) {
  switch (bit) {
    case TEMPLATE_PID: return std::to_string(getpid());
    // The extension is cut from the bare file name: "tool.bin" gives "tool".
    case TEMPLATE_PNAME: return TrimExtension(GetExeName());
    case TEMPLATE_DATE: {
      time_t now = time(nullptr);
      struct tm local {};
      // Starts empty, so a failed localtime_r yields an empty text rather than stray bytes.
      char buffer[64] = "";
      if (localtime_r(&now, &local)) strftime(buffer, sizeof buffer, "%Y-%m-%d-%H-%M-%S", &local);
      return buffer;
    }
    // Reached for TEMPLATE_TARGET; a null target becomes "0".
    default: return param.target ? param.target : "0";
  }
}

// strtol over the whole of [begin, end); false when no digit was read or
// anything is left over.
bool ParseWhole(const std::string& text, int base, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long parsed = strtol(text.c_str(), &end, base);
  // The first test catches text without digits, the second a tail such as the "x" in "12x".
  if (end == text.c_str() || *end != '\0') return false;
  value = parsed;
  return true;
}

struct FlagWord {
  const char* word;
  uint32_t bits;
};

// Input words, without the "of_" prefix that AppendFlag strips. Several words may share a bit, as
// "sign" and "signature" do.
constexpr FlagWord kFlagWords[] = {
    {"timestamp", OF_TIMESTAMP},
    {"tzd", OF_TZD},
    {"tid", OF_TID},
    {"pid", OF_PID},
    {"pname", OF_PNAME},
    {"signature", OF_SIGNATURE},
    {"sign", OF_SIGNATURE},
    {"dumperror", OF_DUMPERROR},
    {"dumpline", OF_DUMPLINE},
    {"nostderr", OF_NOSTDERR},
    {"dumpfunction", OF_DUMPFUNCTION},
    {"nolf", OF_NOLF},
    {"highlight", OF_HIGHLIGHT},
    {"debug", OF_DEBUG},
    {"eol", OF_NATIVE_EOL},
};

// Output names, one for each bit, so GetFlagsString prints no flag twice. Table order is the order
// of the printed text.
constexpr FlagWord kFlagNames[] = {
    {"OF_TIMESTAMP", OF_TIMESTAMP},
    {"OF_TZD", OF_TZD},
    {"OF_PNAME", OF_PNAME},
    {"OF_PID", OF_PID},
    {"OF_TID", OF_TID},
    {"OF_SIGNATURE", OF_SIGNATURE},
    {"OF_DUMPERROR", OF_DUMPERROR},
    {"OF_DUMPLINE", OF_DUMPLINE},
    {"OF_DUMPFUNCTION", OF_DUMPFUNCTION},
    {"OF_NOLF", OF_NOLF},
    {"OF_HIGHLIGHT", OF_HIGHLIGHT},
    {"OF_DEBUG", OF_DEBUG},
    {"OF_NOSTDERR", OF_NOSTDERR},
    {"OF_NATIVE_EOL", OF_NATIVE_EOL},
};

struct LevelWord {
  const char* word;
  int level;
};

constexpr LevelWord kLevelWords[] = {
    {"debug_trace", DEBUG_TRACE}, {"debug", DEBUG_TRACE}, {"information", INFORMATION},
    {"info", INFORMATION},        {"warning", WARNING},   {"warn", WARNING},
    {"error_trace", ERROR_TRACE}, {"error", ERROR_TRACE}, {"critical_error", CRITICAL_ERROR},
    {"critical", CRITICAL_ERROR}, {"blocked", BLOCKED},
};

// Indexed by level, so the order must follow the level values; slot 0 is a filler because levels
// start at 1.
constexpr const char* kLevelNames[] = {
    "", "DEBUG_TRACE", "INFORMATION", "WARNING", "ERROR_TRACE", "CRITICAL_ERROR", "BLOCKED",
};

// Indexed by type number; 3 and 5 have no word and give an empty text, like numbers past 10.
constexpr const char* kTypeWords[] = {
    "null", "debugger", "console", "", "file", "", "custom", "logscope", "gate", "filefolder", "sharedfile",
};

// Indexed by result code. Slot 0 is null and must never reach a std::string, which is why
// FormatError starts at 1.
constexpr const char* kResultNames[] = {
    nullptr,
    "LOGGING_RC_INTERNAL",
    "LOGGING_RC_INVALID_PARAM",
    "LOGGING_RC_REMOVE_CONSOLIDATED",
    "LOGGING_RC_ENDLESS_LOOP",
    "LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS",
    "LOGGING_RC_CHANNEL_DOES_NOT_EXIST",
    "LOGGING_RC_UNSUPPORTED_BACKEND_TYPE",
    "LOGGING_RC_NO_SUCH_PROPERTY",
    "LOGGING_RC_PROPERTY_TYPE_MISMATCH",
    "LOGGING_RC_NO_ACCESS",
    "LOGGING_RC_READ_ONLY",
};

std::string ExePath() {
  char buffer[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

// Replaces a placeholder only when its bit is in param.mask. Others stay in the text as written
// and are reported in missing, which is reset even for a null text. Inserted values aren't scanned
// again, so a target containing "{pid}" is kept literally.
std::string ProcessTemplate(const char* text, const ProcessTemplateParam& param, unsigned* missing) {
  if (missing) *missing = 0;
  std::string result;
  if (!text) return result;
  for (const char* p = text; *p;) {
    const Placeholder* found = nullptr;
    if (*p == '{') {
      for (const Placeholder& placeholder : kPlaceholders) {
        if (strncmp(p, placeholder.text, strlen(placeholder.text)) == 0) {
          found = &placeholder;
          break;
        }
      }
    }
    if (found && (param.mask & found->bit)) {
      result += PlaceholderValue(found->bit, param);
      p += strlen(found->text);
      continue;
    }
    if (found && missing) *missing |= found->bit;
    // Copies one character, also for a placeholder left in place; the rest of it follows in later
    // rounds.
    result += *p++;
  }
  return result;
}

// Accepts hexadecimal with a "0x" prefix or an "h" suffix, otherwise decimal: "0x1F", "1Fh" and
// "31" all give 31. A leading zero doesn't mean octal, so "010" is 10. A bare "0x" or "h" fails,
// as nothing is left to parse.
bool StrTol(const char* text, long& value) {
  if (!text) return false;
  std::string s(text);
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    return ParseWhole(s.substr(2), 16, value);
  }
  if (!s.empty() && (s.back() == 'h' || s.back() == 'H')) {
    s.pop_back();
    return ParseWhole(s, 16, value);
  }
  return ParseWhole(s, 10, value);
}

bool AppendFlag(const char* word, uint32_t& flags) {
  if (!word) return false;
  const char* bare = strncasecmp(word, "of_", 3) == 0 ? word + 3 : word;
  for (const FlagWord& entry : kFlagWords) {
    if (strcasecmp(bare, entry.word) == 0) {
      flags |= entry.bits;
      return true;
    }
  }
  long number = 0;
  if (!StrTol(word, number)) return false;
  // Bits outside the mask are dropped without an error: "0x3" returns true and adds nothing. Flags
  // are only added, so calls for several words accumulate.
  flags |= static_cast<uint32_t>(number) & OF_CONFIG_MASK;
  return true;
}

std::string GetFlagsString(uint32_t flags) {
  std::string result;
  for (const FlagWord& entry : kFlagNames) {
    if (!(flags & entry.bits)) continue;
    if (!result.empty()) result += " | ";
    result += entry.word;
  }
  return result.empty() ? "<none>" : result;
}

const char* GetLevelString(int level) {
  if (level < 1 || level >= static_cast<int>(std::size(kLevelNames))) return "";
  return kLevelNames[level];
}

bool StringToLevel(const char* word, int& level) {
  if (!word) return false;
  for (const LevelWord& entry : kLevelWords) {
    if (strcasecmp(word, entry.word) == 0) {
      level = entry.level;
      return true;
    }
  }
  return false;
}

const char* GetTypeString(uint32_t type) { return type < std::size(kTypeWords) ? kTypeWords[type] : ""; }

std::string FormatError(uint32_t code) {
  // Codes without a name print as numbers: 0 gives "0" and 12 gives "12".
  if (code >= 1 && code < std::size(kResultNames)) return kResultNames[code];
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(code));
  return buffer;
}

bool ParseBool(const char* text) {
  if (!text) return false;
  return strcmp(text, "1") == 0 || strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0;
}

uint32_t ParseCompression(const char* text) {
  if (ParseBool(text)) return 1;
  if (text && strcasecmp(text, "old") == 0) return 2;
  return 0;
}

uint32_t ParseDword(const char* text) {
  if (!text) return 0;
  // Unlike StrTol, takes the leading decimal digits and ignores the rest: "12abc" gives 12, "abc"
  // gives 0.
  return static_cast<uint32_t>(strtol(text, nullptr, 10));
}

std::string GetExeDirectory() {
  std::string path = ExePath();
  size_t slash = path.rfind('/');
  // For "/opt/app/tool" this is "/opt/app", without the final slash; an unreadable path stays
  // empty.
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string GetExeName() {
  std::string path = ExePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TrimExtension(const std::string& text) {
  // Looks at the whole text, so pass a bare file name: a dot in a folder name would be the cut
  // when the file has none. "a.b.c" gives "a.b".
  size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(0, dot);
}

}  // namespace Logging

namespace Common {
std::string ToStdString(long long value) { return std::to_string(value); }
}  // namespace Common
