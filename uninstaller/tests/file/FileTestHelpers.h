#pragma once
// Helpers for the file layer's tests: UTF-16 names and texts, error fields.
#include <string>

#include "core/Error.h"
#include "file/file_object.h"

namespace FileTest {

// An ASCII or UTF-8 text as a UTF-16 name (each byte one unit: tests use
// ASCII names).
inline Common::String W(const std::string& text) { return Common::String(text.begin(), text.end()); }

// A UTF-16 text narrowed unit by unit; "(null)" for null.
inline std::string N(const u16* text) {
  if (!text) return "(null)";
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

inline std::string TextOf(const Common::Error& error) {
  Common::String text;
  error.GetText(text);
  return N(text.c_str());
}

// The errno a file-layer error carries as its reason; 0 when none.
inline int ReasonErrno(const Common::Error& error) {
  Common::Error reason = error.GetReason();
  return reason.GetCode() == 0xFFF1 ? static_cast<int>(reason.GetNumber("code")) : 0;
}

inline std::string PathOf(const Common::Error& error) {
  const char* path = error.GetAString("path");
  return path ? path : "(none)";
}

}  // namespace FileTest
