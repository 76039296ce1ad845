/*
 * Checks a message formatter that takes its arguments one by one through << and replaces the
 * placeholder with the matching number in each pass. A table covers plain insertion, choices by
 * value, byte sizes and decimal cutting, together with malformed markup that has to stay as it is.
 * Further tests replace a built-in subformat by a custom one and call the text helpers directly.
 */
#include "core/FormatMessage.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "WideText.h"

namespace {

using UninstallerTest::U16;
using UninstallerTest::W;

// One argument fed to the formatter: a text or an int.
struct Argument {
  Argument(const char16_t* t) : text(t) {}
  // Neither constructor is explicit, so a table row can mix texts and numbers. A literal 0 could
  // also be a null pointer, but the exact match with int wins.
  Argument(int n) : isNumber(true), number(n) {}
  std::u16string text;
  bool isNumber = false;
  int number = 0;
};

std::u16string Format(const std::u16string& markup, const std::vector<Argument>& arguments) {
  // A named variable, so the characters behind c_str() outlive the message that is built from
  // them.
  Common::String text = W(markup);
  Fdisk::FormatMessage message(text.c_str());
  for (const Argument& argument : arguments) {
    if (argument.isNumber) {
      message << argument.number;
    } else {
      message << W(argument.text);
    }
  }
  return U16(message);
}

class FormatMessageTest : public ::testing::Test {
 protected:
  // The expected texts use a point as decimal sign, which another numeric locale could change.
  void SetUp() override { setlocale(LC_NUMERIC, "C"); }
};

TEST_F(FormatMessageTest, Table) {
  struct Case {
    std::u16string markup;
    std::vector<Argument> arguments;
    std::u16string expected;
  };
  // In a choice, "#" includes its limit and "<" does not: with 1#one|1<many, 1 gives "one" and 5
  // gives "many". A value below the first limit takes the first entry, and one between two limits
  // the lower entry, so 3 in 2#a|4#b gives "a". Byte sizes divide by 1024: 1536 is "1.5 KB" with
  // one decimal and "1 KB" without a precision.
  const std::vector<Case> cases = {
      {u"{0} of {1}", {3, 7}, u"3 of 7"},
      {u"{0} of {1}", {3}, u"3 of {1}"},
      {u"{0}-{0}", {u"a"}, u"a-a"},
      {u"{1}{0}", {u"x", u"y"}, u"yx"},
      {u"{0}", {u"{0}"}, u"{0}"},      // inserted text is not scanned again in its pass
      {u"{0}", {u"{1}", u"z"}, u"z"},  // but in the next one
      {u"{ 0 , simple }", {u"a"}, u"a"},
      {u"{0,}", {u"a"}, u"a"},
      {u"{0,nosuch}", {u"a"}, u""},
      {u"{x}", {u"a"}, u"{x}"},
      {u"{}", {u"a"}, u"{}"},
      {u"{0", {u"a"}, u"{0"},
      {u"{0,simple", {u"a"}, u"{0,simple"},
      {u"{0,choice,1#a", {u"1"}, u"{0,choice,1#a"},
      {u"{0,simple,x,y}", {u"a"}, u"ay}"},  // sections past the third stay
      {u"{0,choice,0#none|1#one|1<many}", {0}, u"none"},
      {u"{0,choice,0#none|1#one|1<many}", {1}, u"one"},
      {u"{0,choice,0#none|1#one|1<many}", {5}, u"many"},
      {u"{0,choice,2#a|4#b}", {1}, u"a"},
      {u"{0,choice,2#a|4#b}", {3}, u"a"},
      {u"{0,choice,2#a|4#b}", {5}, u"b"},
      {u"{0,choice,0#no files|1#one file|1<{0} files}", {7}, u"{0} files"},
      {u"{0,choice,0\u2264none|1\u2264some}", {3}, u"some"},
      {u"{0,choice,1#\uf800a|b\uf800|2#c}", {1}, u"a|b"},  // quoted "|"
      {u"{0,choice,}", {1}, u""},
      {u"{0,choice,5#five|6#six}", {u""}, u"six"},  // empty counts as the largest value
      {u"{0,bytesize,1}", {u"1536"}, u"1.5 KB"},
      {u"{0,bytesize,1}", {u"512"}, u"512 Bytes"},
      {u"{0,bytesize,2}", {u"1048576"}, u"1.00 MB"},
      {u"{0,bytesize,1}", {u"5368709120"}, u"5.0 GB"},
      {u"{0,bytesize,1}", {u"1099511627776"}, u"1.0 TB"},
      {u"{0,bytesize,1}", {u"1125899906842624"}, u"1.0 "},  // no unit past TB
      {u"{0,bytesize}", {u"1536"}, u"1 KB"},
      {u"{0,bytesize}", {u"0"}, u"0 Bytes"},
      {u"{0,currency,2}", {u"3.14159"}, u"3.14"},
      {u"{0,currency,2}", {u"3"}, u"3"},
      {u"{0,currency,4}", {u"2.5"}, u"2.5"},
      {u"{0,currency}", {u"3.14159"}, u"3.14159"},
      {u"{0} has {1,choice,0#no files|1#one file|1<{1} files}", {u"disk", 3}, u"disk has {1} files"},
  };
  for (const Case& c : cases) {
    // UTF-16 text has no output to a narrow stream, so the length of the markup identifies the
    // row.
    EXPECT_EQ(Format(c.markup, c.arguments), c.expected) << "markup of " << c.markup.size() << " units";
  }
}

TEST_F(FormatMessageTest, RegisteredSubformatReplacesTheOldOne) {
  struct Shout : Fdisk::SubformatBase {
    // The third section of the placeholder arrives in arguments: "hey" and "?" give "hey!?".
    bool DoFormat(const Common::String& value, Common::String& output, Common::String& arguments) override {
      output = value + W(u"!") + arguments;
      return true;
    }
  };
  Common::String markup = W(u"{0,simple,?}");
  Fdisk::FormatMessage message(markup.c_str());
  message.Register(W(u"simple").c_str(), new Shout);
  message << W(u"hey");
  EXPECT_EQ(U16(message), u"hey!?");
}

TEST_F(FormatMessageTest, HelpersTrimConvertAndCut) {
  Common::String text = W(u"  a b \t ");
  // The tab ends the trimming from the right, so only the space after it goes.
  Fdisk::TrimString(text);
  EXPECT_EQ(U16(text), u"a b \t");
  Common::String blank = W(u"   ");
  Fdisk::TrimString(blank);
  EXPECT_TRUE(blank.empty());

  // Each byte becomes the unit of the same value; 0xE9 is not read as the start of a UTF-8
  // sequence.
  char bytes[] = "\xE9x";
  EXPECT_EQ(U16(Fdisk::ToWString<char*>(bytes)), u"\u00e9x");

  // Digits are cut, not rounded: 1.23456 gives 1.234, where rounding would give 1.235. Cutting to
  // 0 digits keeps the point, and a text without a point is unchanged.
  EXPECT_EQ(U16(Fdisk::SetCurrency(W(u"1.23456"), 3)), u"1.234");
  EXPECT_EQ(U16(Fdisk::SetCurrency(W(u"1.2"), 0)), u"1.");
  EXPECT_EQ(U16(Fdisk::SetCurrency(W(u"12"), 3)), u"12");
}

}  // namespace
