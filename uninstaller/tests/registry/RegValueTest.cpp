// Values: the text forms of the five types, quotes, numbers, string lists
// and Base64, through value handles and key files.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>

#include "RegistryTestHelpers.h"
#include "registry/Base64.h"
#include "registry/RegValueImpl.h"
#include "registry/helpers.h"

namespace {

using namespace RegistryTest;
using Common::Error;
using Common::RegistryVariable;
using Common::RegKey;
using Common::RegValue;
using Common::Registry::Deserialize;
using Bytes = std::vector<unsigned char>;
using Strings = std::vector<String>;

// One byte for each character, without the terminating zero.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(RegValueTextTest, NumbersReadWholeOrNotAtAll) {
  struct Case {
    const char* type;
    const char* data;
    std::optional<unsigned long long> number;  // nullopt: 0xBE0062
  };
  // White space, a plus sign and zeros may come before the digits, but nothing may follow them,
  // and a minus sign is refused even for zero. The type sets the limit: 4294967296 is one too many
  // for Tdword and fits Tqword, whose own largest number is 18446744073709551615.
  const Case cases[] = {
      {"Tdword", "0", 0},
      {"Tdword", "4294967295", 4294967295ull},
      {"Tdword", "  12", 12},
      {"Tdword", "\t\n7", 7},
      {"Tdword", "+5", 5},
      {"Tdword", "007", 7},
      {"Tdword", "4294967296", std::nullopt},
      {"Tdword", "-1", std::nullopt},
      {"Tdword", "-0", std::nullopt},
      {"Tdword", "12 ", std::nullopt},
      {"Tdword", "1 2", std::nullopt},
      {"Tdword", "0x10", std::nullopt},
      {"Tdword", "1.5", std::nullopt},
      {"Tdword", "", std::nullopt},
      {"Tdword", "   ", std::nullopt},
      {"Tdword", "+", std::nullopt},
      {"Tqword", "18446744073709551615", 18446744073709551615ull},
      {"Tqword", "4294967296", 4294967296ull},
      {"Tqword", "18446744073709551616", std::nullopt},
      {"Tqword", "-1", std::nullopt},
      {"Tqword", "99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts with a known text, so the failing rows can prove that the variable is left as it was.
    RegistryVariable out = W("untouched");
    Error error = Deserialize(W(c.type), W(c.data), out);
    const std::string what = std::string(c.type) + " \"" + c.data + "\"";
    if (!c.number) {
      EXPECT_EQ(error.GetCode(), 0xBE0062u) << what;
      EXPECT_EQ(std::get<String>(out), W("untouched")) << what;
    } else if (std::string(c.type) == "Tdword") {
      ASSERT_TRUE(error.IsSuccess()) << what;
      EXPECT_EQ(std::get<unsigned int>(out), *c.number) << what;
    } else {
      ASSERT_TRUE(error.IsSuccess()) << what;
      EXPECT_EQ(std::get<unsigned long long>(out), *c.number) << what;
    }
  }
  // A unit whose low byte is zero ends the text.
  RegistryVariable out;
  // The unit 0x100 has the low byte 0x00, so reading stops after 42 and the x, which would spoil
  // the number, is never reached.
  EXPECT_TRUE(Deserialize(W("Tdword"), String{u'4', u'2', 0x100, u'x'}, out).IsSuccess());
  EXPECT_EQ(std::get<unsigned int>(out), 42u);
}

// Case, length and spaces all count, and the beginning of a valid name is not enough. The data "1"
// would suit a string, so the code 0xBE0063 can only come from the type name.
TEST(RegValueTextTest, TypeNamesAreExact) {
  for (const char* type : {"tstring", "TSTRING", "Tdword ", "", "TBinary"}) {
    RegistryVariable out = W("untouched");
    EXPECT_EQ(Deserialize(W(type), W("1"), out).GetCode(), 0xBE0063u) << type;
    EXPECT_EQ(std::get<String>(out), W("untouched"));
  }
}

TEST(RegValueTextTest, StringListsSplitAtLineFeeds) {
  struct Case {
    Strings written;
    const char* data;
    Strings read;
  };
  // Items are joined with line feeds, so writing and reading are not exact opposites. A line feed
  // at the end opens no further item: {"a", ""} is written as "a\n" and read as {"a"}. An empty
  // list comes back as one empty item, and an item with a line feed inside comes back as two.
  const Case cases[] = {
      {{}, "", {W("")}},
      {{W("a")}, "a", {W("a")}},
      {{W("a"), W("b")}, "a\nb", {W("a"), W("b")}},
      {{W("a"), W("")}, "a\n", {W("a")}},
      {{W(""), W(""), W("x")}, "\n\nx", {W(""), W(""), W("x")}},
      {{W("a\nb")}, "a\nb", {W("a"), W("b")}},
      {{W(""), W("")}, "\n", {W("")}},
  };
  for (const Case& c : cases) {
    String type, data;
    Common::Registry::Serialize(c.written, type, data);
    EXPECT_EQ(N(type), "TMultiString");
    EXPECT_EQ(N(data), c.data);
    RegistryVariable out;
    ASSERT_TRUE(Deserialize(type, data, out).IsSuccess());
    EXPECT_EQ(std::get<Strings>(out), c.read) << c.data;
  }
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
  // The lengths 0 to 6 cover each remainder after groups of three bytes twice: one byte left over
  // ends in two pads, two bytes end in one pad. So foob is Zm9v for foo, then Yg== for the b.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    String type, data;
    Common::Registry::Serialize(B(plain), type, data);
    EXPECT_EQ(N(type), "TBinaryValue");
    EXPECT_EQ(N(data), encoded) << plain;
    RegistryVariable out;
    ASSERT_TRUE(Deserialize(type, W(encoded), out).IsSuccess()) << encoded;
    EXPECT_EQ(std::get<Bytes>(out), B(plain)) << encoded;
  }
  // Every byte value survives.
  Bytes all(256);
  // The counter is an int because an unsigned char would wrap to 0 and never reach 256. With 256
  // bytes, 85 full groups leave one byte over, so padding is covered too.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  String type, data;
  Common::Registry::Serialize(all, type, data);
  RegistryVariable out;
  ASSERT_TRUE(Deserialize(type, data, out).IsSuccess());
  EXPECT_EQ(std::get<Bytes>(out), all);
}

TEST(Base64Test, WhiteSpaceAnywhereAndStrictPadding) {
  struct Case {
    String text;
    std::optional<std::string> bytes;  // nullopt: not Base64
  };
  // White space is skipped, even between pads. The pads must fit the values still pending: two
  // values need two, three need one, and none or one cannot be padded at all. After the last pad
  // only white space may follow, so two encoded texts in a row are refused.
  const Case cases[] = {
      {W(" Zm9v\r\nYmFy\t"), "foobar"},
      {W("Z m 9 v Y g = ="), "foob"},
      {W("Zg=\n="), "f"},
      {W("Zm8= \r\n"), "fo"},
      {W("Zm8 ="), "fo"},
      {W("   "), ""},
      {W("Zm9vY"), std::nullopt},  // a group cut short without pad
      {W("Zm9"), std::nullopt},    // three pending values and no pad
      {W("Zg="), std::nullopt},    // one "=" after two pending values
      {W("Zg=x"), std::nullopt},
      {W("Zm8=x"), std::nullopt},  // a character after the pad
      {W("Zg==Zg=="), std::nullopt},
      {W("="), std::nullopt},
      {W("Z==="), std::nullopt},  // one pending value
      {W("Zm9v!"), std::nullopt},
      {W(u"Zm9\u00e9"), std::nullopt},  // a unit above 127
      {W(u"Zg=\u00e9"), std::nullopt},
  };
  for (const Case& c : cases) {
    RegistryVariable out = W("untouched");
    Error error = Deserialize(W("TBinaryValue"), c.text, out);
    if (c.bytes) {
      ASSERT_TRUE(error.IsSuccess()) << N(c.text);
      EXPECT_EQ(std::get<Bytes>(out), B(*c.bytes)) << N(c.text);
    } else {
      EXPECT_EQ(error.GetCode(), 0xBE0062u) << N(c.text);
      EXPECT_EQ(std::get<String>(out), W("untouched")) << N(c.text);
    }
  }
  // Without strict mode pending values are finished at the end.
  unsigned char buffer[8];
  // Three characters carry 18 bits: the first 16 make the two bytes of "fo", and the last two bits
  // are dropped. The same text fails in the table above, which is read in strict mode.
  const String text = W("Zm9");
  // The result points just past the last byte written, which gives the length, as no terminating
  // zero can be relied on.
  unsigned char* end = Base64::_Decode(buffer, text.data(), text.data() + text.size(), Base64::_DecodeTable, false);
  ASSERT_TRUE(end);
  EXPECT_EQ(std::string(buffer, end), "fo");
}

class RegValueTest : public RegistryFixture {
 protected:
  // Declaring Path here hides the fixture's function of the same name, so the using declaration
  // below is needed for the calls that pass a folder.
  const unsigned short* Path() const { return path_.c_str(); }
  // The key file of Software\Korvane\Values holding one value q.
  void WriteValueFile(const std::string& type, const std::string& data) {
    // Creates the folder beforehand, because the file is put there directly and not through the
    // registry functions that would otherwise make it.
    std::filesystem::create_directories(Path(MachineFolder()));
    // The data goes in exactly as given, without added quotes, so a test can store text with none,
    // one or several of them.
    folder.Write(MachineFolder().substr(1) + "/Values.config",
                 "<registry name=\"Values\"><value name=\"q\" type=\"" + type + "\">" + data + "</value></registry>");
  }
  using RegistryFixture::Path;

 private:
  // Kept as a member so that the pointer from Path() stays valid for the whole test.
  const String path_ = W("Software\\Korvane\\Values");
};

TEST_F(RegValueTest, QuotesBoundTheData) {
  // What counts is the text between the first and the last quote, so a"b"c"d reads as b"c and
  // inner quotes survive. With only one quote there is no pair, and the whole text is returned
  // with the quote in it.
  const std::pair<const char*, const char*> cases[] = {
      {"\"abc\"", "abc"}, {"abc", "abc"}, {"\"abc", "\"abc"},     {"abc\"", "abc\""},
      {"\"\"", ""},       {"", ""},       {"a\"b\"c\"d", "b\"c"}, {"\"say \"hi\"\"", "say \"hi\""},
  };
  for (const auto& [stored, read] : cases) {
    WriteValueFile("TString", stored);
    RegistryVariable out;
    ASSERT_TRUE(Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, Path(), W("q").c_str(), out, false).IsSuccess())
        << stored;
    EXPECT_EQ(N(std::get<String>(out)), read) << stored;
  }
}

TEST_F(RegValueTest, EveryTypeRoundTripsThroughTheKeyFile) {
  // The second item is the text expected in the key file, where inner quotes stand unescaped; a
  // null there skips that comparison, and the row is only read back.
  const std::pair<RegistryVariable, const char*> cases[] = {
      {W("say \"hi\""), "q=TString:\"say \"hi\"\""},
      {W("  spaced  out  "), "q=TString:\"  spaced  out  \""},
      {W(u"Stra\u00dfe \u65e5\u672c"), nullptr},
      {Strings{W("one"), W(""), W("three")}, "q=TMultiString:\"one\n\nthree\""},
      {Strings{}, "q=TMultiString:\"\""},
      {4294967295u, "q=Tdword:\"4294967295\""},
      {18446744073709551615ull, "q=Tqword:\"18446744073709551615\""},
      {B("foobar"), "q=TBinaryValue:\"Zm9vYmFy\""},
      {Bytes{}, "q=TBinaryValue:\"\""},
  };
  for (const auto& [value, stored] : cases) {
    // Each row writes to the same value q, so a write also has to replace the type left by the row
    // before.
    ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, Path(), W("q").c_str(), value, false).IsSuccess());
    if (stored) {
      // Looks at the file itself first, so a value that was never saved cannot pass.
      EXPECT_EQ(DescribeFile(MachineKeyFile("Values")), stored);
    }
    RegistryVariable out;
    ASSERT_TRUE(Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, Path(), W("q").c_str(), out, false).IsSuccess());
    // The type is tested first because std::get would throw on rows that hold no list.
    if (std::holds_alternative<Strings>(value) && std::get<Strings>(value).empty()) {
      EXPECT_EQ(std::get<Strings>(out), Strings{String()});  // an empty list reads as one empty item
    } else {
      EXPECT_EQ(out, value) << (stored ? stored : "unicode");
    }
  }
}

TEST_F(RegValueTest, NewValuesAreEmptyStringsAndSetValueReplacesTheType) {
  std::unique_ptr<RegKey> key;
  ASSERT_TRUE(Common::RegistryCreateKey(HKEY_LOCAL_MACHINE, Path(), key).IsSuccess());
  std::unique_ptr<RegValue> value;
  ASSERT_TRUE(key->CreateValue(W("fresh").c_str(), value).IsSuccess());
  // Holds a number beforehand, so finding an empty string afterwards proves that GetValue replaced
  // both type and content.
  RegistryVariable out = 1u;
  ASSERT_TRUE(value->GetValue(out, false).IsSuccess());
  EXPECT_EQ(out, RegistryVariable(String()));
  ASSERT_TRUE(value->SetValue(W("text"), false).IsSuccess());
  // Written through the same handle right after a text: the last call alone decides type and data,
  // and the suffix ull selects the 64-bit alternative.
  ASSERT_TRUE(value->SetValue(17ull, false).IsSuccess());
  ASSERT_TRUE(value->GetValue(out, false).IsSuccess());
  EXPECT_EQ(out, RegistryVariable(17ull));
  String name;
  value->GetName(name);
  EXPECT_EQ(N(name), "fresh");
}

TEST_F(RegValueTest, UnreadableStoredValuesLeaveTheVariableAlone) {
  // The type is known in the first four rows and only the data is bad, which gives 0xBE0062; the
  // last row has good data under a misspelt type, which gives 0xBE0063. The space in "12 " lies
  // inside the quotes and therefore belongs to the data.
  const std::tuple<const char*, const char*, unsigned> cases[] = {
      {"Tdword", "\"-1\"", 0xBE0062},        {"Tdword", "\"12 \"", 0xBE0062}, {"Tqword", "\"1e3\"", 0xBE0062},
      {"TBinaryValue", "\"Zg=\"", 0xBE0062}, {"tstring", "\"x\"", 0xBE0063},
  };
  for (const auto& [type, data, code] : cases) {
    WriteValueFile(type, data);
    RegistryVariable out = W("untouched");
    EXPECT_EQ(Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, Path(), W("q").c_str(), out, false).GetCode(), code)
        << type << " " << data;
    EXPECT_EQ(out, RegistryVariable(W("untouched")));
  }
  // A value element without a type attribute.
  std::filesystem::create_directories(Path(MachineFolder()));
  // The root has no name attribute either, yet the value is found; only its missing type is
  // reported, with the same code as an unknown one.
  folder.Write(MachineFolder().substr(1) + "/Values.config", "<registry><value name=\"q\">\"x\"</value></registry>");
  RegistryVariable out;
  EXPECT_EQ(Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, Path(), W("q").c_str(), out, false).GetCode(), 0xBE0063u);
}

}  // namespace
