/*
 * Checks the conversions between UTF-16 and UTF-8, upper-casing, and the writing and reading of
 * numbers as text. Most cases are tables of an input and its exact result, where the result also
 * covers what is left in the output after a failure. Output variables start with a stale value, so
 * a function that forgets to overwrite them is caught. The helpers W and U16 translate between the
 * program's string type and char16_t literals.
 */
#include "core/StringConversion.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <string>
#include <vector>

#include "WideText.h"
#include "core/TextToNumber.h"

namespace {

using UninstallerTest::U16;
using UninstallerTest::W;

std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Lone surrogates are not refused but written as three bytes. In the last case the length cuts the
// pair and leaves 0xD83D, which becomes ED A0 BD, and the call still returns true.
TEST(ConvertToUtf8Test, Table) {
  struct Case {
    std::u16string input;
    size_t length;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {u"", Common::kWholeText, ""},
      {u"abc", Common::kWholeText, "abc"},
      {u"abc", 0, ""},
      {u"abc", 2, "ab"},
      {std::u16string(u"ab\0cd", 5), 5, "ab"},  // a zero unit ends the input
      {u"\u00e9", Common::kWholeText, Bytes({0xC3, 0xA9})},
      {u"\u20ac", Common::kWholeText, Bytes({0xE2, 0x82, 0xAC})},
      {u"\U0001F600", Common::kWholeText, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {std::u16string(1, 0xD800), Common::kWholeText, Bytes({0xED, 0xA0, 0x80})},  // lone high at the end
      {std::u16string(1, 0xDC00) + u"a", Common::kWholeText, Bytes({0xED, 0xB0, 0x80, 'a'})},
      // A pair cut by the length: the high surrogate alone.
      {u"\U0001F600", 1, Bytes({0xED, 0xA0, 0xBD})},
  };
  for (const Case& c : cases) {
    Common::String input = W(c.input);
    std::string out = "stale";
    EXPECT_TRUE(Common::ConvertToUtf8(out, input.c_str(), c.length));
    EXPECT_EQ(out, c.expected) << "input of " << c.input.size() << " units, length " << c.length;
  }
}

TEST(ConvertFromUtf8Test, Table) {
  struct Case {
    std::string input;
    size_t length;
    std::u16string expected;
    bool ok;
  };
  // Malformed input returns false but still leaves text. An overlong form keeps its decoded value:
  // E0 81 81 gives (1 << 6) | 1 = 0x41, "A". A bad continuation costs one U+FFFD and the byte is
  // read again, so C3 'a' gives U+FFFD and "a". A sequence cut by the end gives one U+FFFD for
  // each byte left, two for E2 82.
  const std::vector<Case> cases = {
      {"", Common::kWholeText, u"", true},
      {"abc", 2, u"ab", true},
      {"abc", 0, u"", true},
      {Bytes({0xC3, 0xA9}), Common::kWholeText, u"\u00e9", true},
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), Common::kWholeText, u"\U0001F600", true},
      {Bytes({0xC0, 0x80}), 2, std::u16string(1, 0), false},         // overlong zero, kept
      {Bytes({0xE0, 0x81, 0x81}), Common::kWholeText, u"A", false},  // overlong, kept
      {Bytes({0xF0, 0x80, 0x81, 0x81}), Common::kWholeText, u"A", false},
      {Bytes({0xF4, 0x90, 0x80, 0x80}), Common::kWholeText, u"\ufffd", false},  // above U+10FFFF
      {Bytes({0xED, 0xA0, 0x80}), Common::kWholeText, std::u16string(1, 0xD800), true},
      {Bytes({0x80}), Common::kWholeText, u"\ufffd", false},
      {Bytes({0xFF, 'a'}), Common::kWholeText, u"\ufffda", false},
      {Bytes({0xC3, 'a'}), Common::kWholeText, u"\ufffda", false},              // bad continuation
      {Bytes({0xC3, 0xA9}), 1, u"\ufffd", false},                               // cut by the length
      {Bytes({'x', 0xE2, 0x82}), Common::kWholeText, u"x\ufffd\ufffd", false},  // cut by the end
  };
  for (const Case& c : cases) {
    Common::String out = W(u"stale");
    EXPECT_EQ(Common::ConvertFromUtf8(out, c.input.data(), c.length), c.ok) << c.input;
    EXPECT_EQ(U16(out), c.expected) << c.input;
  }
}

TEST(ConvertToUpperCaseTest, FullCaseMappingInTheRootLocale) {
  // The result is longer than the input, 7 units from 6, so the conversion cannot assume that the
  // length stays the same.
  Common::String text = W(u"stra\u00dfe");
  ASSERT_TRUE(Common::ConvertToUpperCase(text));
  EXPECT_EQ(U16(text), u"STRASSE");

  Common::String empty;
  EXPECT_TRUE(Common::ConvertToUpperCase(empty));
  EXPECT_TRUE(empty.empty());
}

TEST(ConvertToUpperCaseTest, TurkishDefaultLocaleLeavesDottedIAlone) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale previous = icu::Locale::getDefault();
  // Turkish rules would turn "i" into a dotted capital I, and the result would no longer match
  // "CLIENTID".
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  Common::String text = W(u"ClientId");
  bool ok = Common::ConvertToUpperCase(text);
  // The default locale belongs to the whole process, so it is put back before the assertion that
  // may leave the test.
  icu::Locale::setDefault(previous, status);
  ASSERT_TRUE(ok);
  EXPECT_EQ(U16(text), u"CLIENTID");
}

TEST(ToStringTest, Table) {
  EXPECT_EQ(U16(Common::ToString(true)), u"1");
  EXPECT_EQ(U16(Common::ToString(false)), u"0");
  EXPECT_EQ(U16(Common::ToString(0.5)), u"0.5");
  EXPECT_EQ(U16(Common::ToString(1e20)), u"1e+20");
  EXPECT_EQ(U16(Common::ToString(-42)), u"-42");
  // Written as a subtraction because 9223372036854775808 alone does not fit into a long long
  // literal.
  EXPECT_EQ(U16(Common::ToString(-9223372036854775807LL - 1)), u"-9223372036854775808");
  EXPECT_EQ(U16(Common::ToString(18446744073709551615ULL)), u"18446744073709551615");
  EXPECT_EQ(U16(Common::ToString(7UL)), u"7");
  EXPECT_EQ(U16(Common::ToString(-7L)), u"-7");
}

TEST(TextToNumberTest, Table) {
  struct Case {
    const char* text;
    unsigned char base;
    bool ok;
    unsigned long long value;  // also checked on failure: the value read so far
  };
  // Prefix and suffix count only in base 10 and not together. A failed read gives the value before
  // the character that stopped it: "12h3" leaves 12, since the h is not last. For 2^64 the final 6
  // would overflow, so 1844674407370955161 remains.
  const std::vector<Case> cases = {
      {"123", 10, true, 123},
      {"0x1F", 10, true, 31},
      {"0X1f", 10, true, 31},
      {"1Fh", 10, true, 31},
      {"FFh", 10, true, 255},
      {"FFh", 16, false, 255},  // no suffix outside base 10
      {"ff", 16, true, 255},
      {"0x10", 16, false, 0},  // nor a prefix
      {" 42 ", 10, true, 42},
      {"   7", 10, true, 7},
      {"0x", 10, false, 0},
      {"12h3", 10, false, 12},
      {"1x2", 10, false, 1},
      {"x1", 10, false, 0},
      {"4 2", 10, false, 4},
      {"", 10, false, 0},
      {"   ", 10, false, 0},
      {"h", 10, false, 0},       // the first character is no suffix
      {"0x1Fh", 10, false, 31},  // prefix and suffix together
      {"-1", 10, false, 0},
      {"1.5", 10, false, 1},
      {"12a", 10, false, 12},
      {"z", 36, true, 35},
      {"18446744073709551615", 10, true, 18446744073709551615ULL},
      {"18446744073709551616", 10, false, 1844674407370955161ULL},  // 2^64
      {"0xFFFFFFFFFFFFFFFF", 10, true, 18446744073709551615ULL},
      {"0x10000000000000000", 10, false, 0x1000000000000000ULL},
  };
  for (const Case& c : cases) {
    // No case expects 99, so a call that leaves the value unset fails even where the read itself
    // is meant to fail.
    unsigned long long value = 99;
    EXPECT_EQ(TextToNumber(value, c.text, c.base), c.ok) << '"' << c.text << "\" base " << int(c.base);
    EXPECT_EQ(value, c.value) << '"' << c.text << "\" base " << int(c.base);

    Common::String wide;
    for (const char* p = c.text; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
    unsigned long long wideValue = 99;
    EXPECT_EQ(TextToNumber(wideValue, wide.c_str(), c.base), c.ok) << "UTF-16 \"" << c.text << '"';
    EXPECT_EQ(wideValue, c.value) << "UTF-16 \"" << c.text << '"';
  }
}

TEST(TextToNumberTest, WideCharactersBeyondAsciiAreNotDigits) {
  // U+FF12 is a digit to Unicode but not to this function, so reading stops there with the value
  // 1.
  Common::String text = W(u"1\uff12");  // fullwidth digit two
  unsigned long long value = 0;
  EXPECT_FALSE(TextToNumber(value, text.c_str(), 10));
  EXPECT_EQ(value, 1u);
}

}  // namespace
