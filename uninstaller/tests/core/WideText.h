// UTF-16 texts for tests: Common::String holds unsigned short units, which
// char16_t literals do not convert to on their own.
#pragma once

#include <string>

#include "core/String.h"

namespace UninstallerTest {

inline Common::String W(const char16_t* text) {
  Common::String out;
  for (; *text != 0; ++text) out.push_back(static_cast<unsigned short>(*text));
  return out;
}

inline Common::String W(std::u16string_view text) { return Common::String(text.begin(), text.end()); }

// The units as a char16_t text, for readable failure messages.
inline std::u16string U16(const Common::String& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace UninstallerTest
