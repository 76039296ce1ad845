/*
 * Converts between UTF-16 and UTF-8, upper-cases text through ICU and prints numbers as UTF-16.
 * Both converters clear the output, cut the input at the first zero through BoundedLength and then
 * take one code point at a time. The way to UTF-8 accepts any unit, while the way back keeps going
 * after a bad sequence and reports it in its result. Numbers are formatted into a stack buffer and
 * then pass through ConvertFromUtf8.
 */
#include "core/StringConversion.h"

#include <climits>
#include <cstdio>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace Common {

namespace {

constexpr unsigned short kReplacement = 0xFFFD;

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Picks the shortest form by range; each byte after the first carries six bits under the mark
// 0x80. For example 0x20AC gives 0xE2, 0x82, 0xAC. A lone surrogate takes the three-byte branch.
void AppendUtf8(std::string& out, unsigned long codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

// Length of the input: up to the first zero within length.
template <class Unit>
size_t BoundedLength(const Unit* text, size_t length) {
  size_t n = 0;
  // The length is tested before the element is read, so a text without a terminator is not read
  // past its length.
  while (n < length && text[n] != 0) {
    ++n;
  }
  return n;
}

// One multi-byte sequence: the lead byte's range, the number of continuation
// bytes, the bits the lead contributes and the smallest value that is not
// overlong.
struct Utf8Sequence {
  unsigned char firstLead;
  unsigned char lastLead;
  size_t continuations;
  unsigned char leadMask;
  unsigned long minimum;
};

constexpr Utf8Sequence kSequences[] = {
    {0xC0, 0xDF, 1, 0x1F, 0x80},
    {0xE0, 0xEF, 2, 0x0F, 0x800},
    {0xF0, 0xF7, 3, 0x07, 0x10000},
};

// Expects a byte from 0x80 up. Null means a continuation byte without a lead (0x80 to 0xBF) or a
// byte that starts no sequence here (0xF8 to 0xFF).
const Utf8Sequence* SequenceFor(unsigned char lead) {
  for (const Utf8Sequence& sequence : kSequences) {
    if (lead >= sequence.firstLead && lead <= sequence.lastLead) {
      return &sequence;
    }
  }
  return nullptr;
}

// Appends the units of one decoded value; false when the value is overlong
// or beyond U+10FFFF (appended as it is, or as U+FFFD when too large).
bool AppendDecoded(String& out, unsigned long value, unsigned long minimum) {
  if (value < 0x10000) {
    out.push_back(static_cast<unsigned short>(value));
    return value >= minimum;
  }
  if (value > 0x10FFFF) {
    out.push_back(kReplacement);
    return false;
  }
  // The 20 bits left are split into two halves of ten: 0x1F600 becomes 0xF600, which gives 0xD83D
  // and 0xDE00.
  value -= 0x10000;
  out.push_back(static_cast<unsigned short>(0xD800 | (value >> 10)));
  out.push_back(static_cast<unsigned short>(0xDC00 | (value & 0x3FF)));
  return true;
}

}  // namespace

bool ConvertToUtf8(std::string& out, const unsigned short* text, size_t length) {
  out.clear();
  if (length == 0 || text == nullptr) {
    return true;
  }
  size_t n = BoundedLength(text, length);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned unit = text[i];
    // The test of i + 1 keeps the look-ahead inside the input. The pair 0xD83D, 0xDE00 joins into
    // 0x1F600, and the extra increment skips its low half.
    if (IsHighSurrogate(unit) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
      unsigned long codePoint = 0x10000 + ((unit & 0x3FFUL) << 10) + (text[i + 1] & 0x3FFUL);
      AppendUtf8(out, codePoint);
      ++i;
      continue;
    }
    AppendUtf8(out, unit);
  }
  return true;
}

bool ConvertFromUtf8(String& out, const char* text, size_t length) {
  out.clear();
  if (length == 0 || text == nullptr) {
    return true;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t n = BoundedLength(bytes, length);
  out.reserve(n);
  bool ok = true;
  for (size_t i = 0; i < n;) {
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    const Utf8Sequence* sequence = SequenceFor(lead);
    // The length is checked first, so the loop below reads only bytes inside the input; a sequence
    // cut off by the end is not whole.
    bool whole = sequence != nullptr && i + sequence->continuations < n;
    for (size_t k = 1; whole && k <= sequence->continuations; ++k) {
      whole = IsContinuation(bytes[i + k]);
    }
    if (!whole) {
      out.push_back(kReplacement);
      ok = false;
      // Steps over the lead byte only, so the bytes after it are examined again and a valid
      // character there survives: 0xE2, 0x41 gives U+FFFD and then "A".
      ++i;
      continue;
    }
    unsigned long value = lead & sequence->leadMask;
    for (size_t k = 1; k <= sequence->continuations; ++k) {
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    // The call stands left of ok so that it runs even after an earlier failure; the other way
    // round, the short circuit would drop the decoded text.
    ok = AppendDecoded(out, value, sequence->minimum) && ok;
    i += sequence->continuations + 1;
  }
  return ok;
}

bool ConvertToUpperCase(String& s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  // A read-only alias: ICU copies only when it writes the result.
  icu::UnicodeString text(false, reinterpret_cast<const char16_t*>(s.data()), static_cast<int32_t>(s.size()));
  text.toUpper(icu::Locale::getRoot());
  if (text.isBogus()) {
    return false;
  }
  const char16_t* result = text.getBuffer();
  if (result == nullptr) {
    return false;
  }
  // The result may still point into s itself, since text began as an alias of it;
  // basic_string::assign copes with such overlap.
  s.assign(reinterpret_cast<const unsigned short*>(result), static_cast<size_t>(text.length()));
  return true;
}

namespace {

template <size_t Size, class... Args>
String Print(const char* format, Args... args) {
  char buffer[Size];
  int n = snprintf(buffer, sizeof(buffer), format, args...);
  String out;
  if (n > 0) {
    // snprintf returns the length the full text would have, so a cut text is limited to the Size -
    // 1 characters the buffer holds.
    ConvertFromUtf8(out, buffer, static_cast<size_t>(n) < Size ? static_cast<size_t>(n) : Size - 1);
  }
  return out;
}

}  // namespace

template <>
String ToString<int>(const int& value) {
  // The longest 64-bit number takes 20 characters with its sign, so 30 never cuts one.
  return Print<30>("%lli", static_cast<long long>(value));
}

template <>
String ToString<long>(const long& value) {
  return Print<30>("%lli", static_cast<long long>(value));
}

template <>
String ToString<long long>(const long long& value) {
  return Print<30>("%lli", value);
}

template <>
String ToString<unsigned long>(const unsigned long& value) {
  return Print<30>("%llu", static_cast<unsigned long long>(value));
}

template <>
String ToString<unsigned long long>(const unsigned long long& value) {
  return Print<30>("%llu", value);
}

template <>
String ToString<double>(const double& value) {
  return Print<64>("%g", value);
}

template <>
String ToString<bool>(const bool& value) {
  return String(1, value ? u'1' : u'0');
}

}  // namespace Common
