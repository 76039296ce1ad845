// Small text utilities shared by the log event, the backends, the
// configuration reader and the control commands: placeholder expansion,
// number parsing, the words and names of levels, channel types, line flags
// and result codes, and the executable's directory and name.
//
// None keeps state between calls; all may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Logging {

// Placeholders that ProcessTemplate may expand.
enum : unsigned {
  TEMPLATE_PID = 1,
  TEMPLATE_PNAME = 2,
  TEMPLATE_DATE = 4,
  TEMPLATE_TARGET = 8,
};

struct ProcessTemplateParam {
  unsigned mask = 0;             // enabled placeholders (TEMPLATE_*)
  const char* target = nullptr;  // the {target} text; "0" when null
};

// Copies text, replacing "{pid}", "{pname}", "{date}" and "{target}" whose bit
// is enabled in param.mask. A placeholder whose bit is not enabled stays as
// written and its bit is added to *missing (cleared first, when given).
// A null text gives an empty result.
std::string ProcessTemplate(const char* text, const ProcessTemplateParam& param, unsigned* missing);

// Parses a signed number: "0x"/"0X" prefix is hexadecimal, else a trailing
// 'h'/'H' is hexadecimal, else decimal. True only when the whole text is a
// number; value is then set.
bool StrTol(const char* text, long& value);

// Adds the bits of a flag word ("timestamp", "OF_TIMESTAMP", ...;
// case-insensitive) or of a number text (masked with OF_CONFIG_MASK) to
// flags. False for a word that is neither.
bool AppendFlag(const char* word, uint32_t& flags);
// The names of the named bits of flags joined by " | ", or "<none>".
std::string GetFlagsString(uint32_t flags);

// "DEBUG_TRACE" ... "BLOCKED" for 1 to 6, else "".
const char* GetLevelString(int level);
// Level words, case-insensitive ("debug", "information", ...).
bool StringToLevel(const char* word, int& level);
// "null", "debugger", "console", ... for the channel types, else "".
const char* GetTypeString(uint32_t type);
// "LOGGING_RC_INTERNAL" ... for 1 to 11, else the code in decimal.
std::string FormatError(uint32_t code);

// True for "1", "yes", "true" (case-insensitive).
bool ParseBool(const char* text);
// 1 when ParseBool is true, 2 for "old", else 0.
uint32_t ParseCompression(const char* text);
// The leading decimal number (0 when none; negative numbers wrap).
uint32_t ParseDword(const char* text);

// The running executable's folder (its path up to the last '/'), empty when
// the path cannot be read.
std::string GetExeDirectory();
// The running executable's file name.
std::string GetExeName();
// text up to its last '.', or the whole text when it has none.
std::string TrimExtension(const std::string& text);

}  // namespace Logging

namespace Common {
// Decimal text of a signed 64-bit number.
std::string ToStdString(long long value);
}  // namespace Common
