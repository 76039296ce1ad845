// UTF-8 texts of tests turned into the libraries' UTF-16 strings and back.
#pragma once

#include <string>

#include "core/StringConversion.h"

namespace UninstallerTest {

inline Common::String Utf16(const std::string& text) {
  Common::String out;
  Common::ConvertFromUtf8(out, text.c_str(), text.size());
  return out;
}

inline std::string Utf8(const Common::String& text) {
  std::string out;
  Common::ConvertToUtf8(out, text.c_str(), text.size());
  return out;
}

}  // namespace UninstallerTest
