#pragma once

#include <cstdint>
#include <type_traits>

namespace Common {

// The place that made an error: a site id fixed for each throw site, the
// source path relative to the repository, the function's name and the line.
// Passed by value; the texts are literals that live as long as the program.
struct LineTag {
  std::uint64_t siteId;
  const char* file;      // null when unknown
  const char* function;  // null when unknown
  std::uint32_t line;
};

// FNV-1a over the file path and the function name, mixed with the line: one
// 64-bit constant per site (sites differ in file, line or function).
constexpr std::uint64_t MakeSiteId(const char* file, const char* function, std::uint32_t line) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](const char* text) {
    for (; text && *text; ++text) hash = (hash ^ static_cast<unsigned char>(*text)) * 0x100000001b3ull;
    hash = (hash ^ 0xFF) * 0x100000001b3ull;
  };
  mix(file);
  mix(function);
  for (int shift = 0; shift < 32; shift += 8) hash = (hash ^ ((line >> shift) & 0xFF)) * 0x100000001b3ull;
  return hash;
}

}  // namespace Common

// The LineTag of the place where it is written; function is the name the
// error reports for that place (a string literal), e.g.
//   throw Common::Error(COMMON_LINE_TAG("ReadMsgFromResource"), code);
// The site id is computed at compile time.
#define COMMON_LINE_TAG(function)                                                                                      \
  (::Common::LineTag{std::integral_constant<std::uint64_t, ::Common::MakeSiteId(__FILE__, function, __LINE__)>::value, \
                     __FILE__, function, __LINE__})
