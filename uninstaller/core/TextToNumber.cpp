/*
 * Parses a whole text into an unsigned 64-bit number, through one template for 8-bit and 16-bit
 * characters. In automatic mode a look ahead for a trailing "h" sets the base before the first
 * digit is read, since the digits before it are hexadecimal already. A single pass then gathers
 * digits and rejects whatever may not follow. For example "10h" gives 16 and "0x1F" gives 31.
 */
#include "core/TextToNumber.h"

#include <cstddef>

namespace {

constexpr unsigned kAutomatic = 10;
constexpr unsigned long long kMax = ~0ULL;

// The digit value of a character, or a value no base reaches.
unsigned DigitValue(unsigned c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  return 0xFFFF;
}

bool IsSuffix(unsigned c) { return c == 'h' || c == 'H'; }

// A trailing "h" after the first character selects hexadecimal.
template <class Char>
bool HasHexSuffix(const Char* text) {
  size_t end = 0;
  while (text[end] != 0) {
    ++end;
  }
  while (end > 1 && text[end - 1] == ' ') {
    --end;
  }
  return end > 1 && IsSuffix(text[end - 1]);
}

template <class Char>
bool Parse(unsigned long long& out, const Char* text, unsigned char requestedBase) {
  out = 0;
  if (text == nullptr) {
    return false;
  }
  const bool automatic = requestedBase == kAutomatic;
  unsigned base = requestedBase;
  if (automatic && HasHexSuffix(text)) {
    base = 16;
  }
  const Char* p = text;
  while (*p == ' ') {
    ++p;
  }
  unsigned digits = 0;
  bool afterSpace = false;
  bool afterSuffix = false;
  bool prefixUsed = false;
  for (;; ++p) {
    unsigned c = static_cast<unsigned>(*p);
    if (c == 0) {
      return digits > 0;
    }
    if (c == ' ') {
      // From here only more spaces or the end may follow, so "1 2" fails.
      afterSpace = true;
      continue;
    }
    if (c < '0' || afterSpace || afterSuffix) {
      return false;
    }
    if (automatic && IsSuffix(c)) {
      if (prefixUsed) {
        return false;
      }
      afterSuffix = true;
      continue;
    }
    if (automatic && (c == 'x' || c == 'X')) {
      // Only zeros may stand before the "x". The digit count then restarts, so a bare "0x" fails
      // at the end.
      if (digits == 0 || out != 0 || prefixUsed) {
        return false;
      }
      prefixUsed = true;
      base = 16;
      digits = 0;
      continue;
    }
    unsigned digit = DigitValue(c);
    // Tested before multiplying, so out never wraps: in base 10, 1844674407370955161 may take a 5
    // but not a 6. Base 0 is refused by the first test, before the division.
    if (digit >= base || out > (kMax - digit) / base) {
      return false;
    }
    out = out * base + digit;
    ++digits;
  }
}

}  // namespace

bool TextToNumber(unsigned long long& out, const char* text, unsigned char base) {
  return Parse(out, reinterpret_cast<const unsigned char*>(text), base);
}

bool TextToNumber(unsigned long long& out, const unsigned short* text, unsigned char base) {
  return Parse(out, text, base);
}
