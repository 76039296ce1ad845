#pragma once
// Helpers for the file layer's tests: UTF-16 names and texts, error fields.
#include <unistd.h>

#include <cstdio>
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

// The standard output of a shell command line, without its last newline.
inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Single quotes for a shell word.
inline std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool IsRoot() { return geteuid() == 0; }

}  // namespace FileTest
