/*
 * Pins down the percent-encoding of UTF-16 text, the check of single bytes in a URI and the error
 * thrown for malformed UTF-8. Expected values are written as char16_t literals and pass through W
 * and U16 to and from Common::String.
 */
#include "core/Uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WideText.h"
#include "core/Error.h"

namespace {

using UninstallerTest::U16;
using UninstallerTest::W;

TEST(EncodeSymbolsTest, Table) {
  struct Case {
    std::u16string text;
    unsigned flags;
    Common::URIEncodeType type;
    std::u16string expected;
  };
  const auto kAscii = Common::URI_ENCODE_ASCII_ONLY;
  const auto kAll = Common::URI_ENCODE_ALL;
  // Flag bits exempt characters from encoding: 0x80 keeps '%', and 0x3F keeps '/', '?', '=' and
  // '&', but a space is encoded even with 0xFF. For U+00E9, ASCII_ONLY leaves the character alone,
  // while ALL writes its UTF-8 bytes C3 A9 in lowercase hex.
  const std::vector<Case> cases = {
      {u"a/b?c=d&e", 0, kAscii, u"a%2fb%3fc%3dd%26e"},
      {u"a/b?c=d&e", 0x3F, kAscii, u"a/b?c=d&e"},
      {u"100%", 0, kAscii, u"100%25"},
      {u"100%", 0x80, kAscii, u"100%"},
      {u"a b", 0xFF, kAscii, u"a%20b"},
      {u"a\tb", 0, kAscii, u"a\tb"},
      {u"a\nb\rc", 0xFF, kAscii, u"a%0ab%0dc"},  // a value never splits a line
      {u"\u00e9", 0, kAscii, u"\u00e9"},
      {u"\u00e9", 0, kAll, u"%c3%a9"},
      {u"\U0001F600", 0, kAll, u"%f0%9f%98%80"},
      {u"", 0, kAll, u""},
      {u"x\\y:z+w@v", 0, kAscii, u"x%5cy%3az%2bw%40v"},
      {u"x\\y:z+w@v", 0x01 | 0x04 | 0x20 | 0x40, kAscii, u"x\\y:z+w@v"},
      {u"\"#<>[]^`{}\x7f", 0xFF, kAscii, u"%22%23%3c%3e%5b%5d%5e%60%7b%7d%7f"},
      {u"-._~!*'();,$|AZaz09", 0, kAscii, u"-._~!*'();,$|AZaz09"},
  };
  for (const Case& c : cases) {
    Common::String out = Common::EncodeSymbols(W(c.text), c.flags, c.type);
    EXPECT_EQ(U16(out), c.expected) << "flags " << c.flags << " type " << c.type;
  }
}

TEST(EncodeSymbolsTest, LoneSurrogateRoundTripsThroughItsThreeBytes) {
  // Half of a surrogate pair has no valid UTF-8 form; the encoder is expected to write the plain
  // three-byte pattern ED A0 80 instead of failing or substituting.
  Common::String text(1, 0xD800);
  EXPECT_EQ(U16(Common::EncodeSymbols(text, 0, Common::URI_ENCODE_ALL)), u"%ed%a0%80");
  EXPECT_EQ(Common::EncodeSymbols(text, 0, Common::URI_ENCODE_ASCII_ONLY), text);
}

TEST(UriImplTest, ControlBytesOtherThanLineBreaksPass) {
  for (int byte = 0; byte < 0x20; ++byte) {
    bool expected = byte != '\n' && byte != '\r';
    EXPECT_EQ(UriImpl::IsAllowedInUri(static_cast<char>(byte), 0), expected) << byte;
  }
}

TEST(UriImplTest, ToStringRefusesMalformedUtf8WithItsText) {
  try {
    // C3 opens a two-byte sequence and the text ends there, so the conversion must fail.
    UriImpl::ToString(std::string("ab\xC3", 3));
    // Without this line the test would pass when nothing is thrown.
    FAIL() << "no error thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x260003u);
    EXPECT_STREQ(error.GetAString("string"), "ab\xC3");
    EXPECT_STREQ(error.GetFieldList(), "string,$module");
    EXPECT_STREQ(error.GetAString("$module"), "hv_mac_uninstaller_macia64_38450");
    Common::String text;
    error.GetText(text);
    EXPECT_EQ(U16(text), u"Cannot convert the string while parsing URI.");
    EXPECT_STREQ(error.GetLineTag().function, "ToString");
  }
}

}  // namespace
