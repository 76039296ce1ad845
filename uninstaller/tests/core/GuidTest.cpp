/*
 * Checks the text form of GUIDs in both directions and the creation of random ones. Values with a
 * known byte pattern are converted and compared byte by byte, so a wrong field order or a stray
 * write shows up. Created values are checked for their version and variant digits, sent through
 * text and back, and collected to find duplicates.
 */
#include "core/Guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using Guid = Common::GuidTemplate<Common::LittleEndian>;

// Every byte holds its own offset, so the text shows where each came from: bytes 00 01 02 03 form
// the little-endian Data1 and print as 03020100, while the last eight print in memory order.
Guid CountingGuid() {
  Guid guid;
  auto* bytes = reinterpret_cast<unsigned char*>(&guid);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
  return guid;
}

// The tests fill with 0xEE, a value absent from the texts they parse, so an untouched field can be
// recognised.
Guid FilledGuid(unsigned char value) {
  Guid guid;
  std::memset(&guid, value, sizeof guid);
  return guid;
}

bool SameBytes(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(GuidTest, TextFormOfCountingBytesAndBack) {
  EXPECT_EQ(Common::Guid2Text(CountingGuid()), "03020100-0504-0706-0809-0A0B0C0D0E0F");
  // Lower-case digits are accepted, and whatever follows the 36th character is ignored.
  for (const char* text : {"03020100-0504-0706-0809-0A0B0C0D0E0F", "03020100-0504-0706-0809-0a0b0c0d0e0f",
                           "03020100-0504-0706-0809-0A0B0C0D0E0F}trailing text"}) {
    Guid guid = FilledGuid(0xEE);
    EXPECT_TRUE(Common::Text2Guid(guid, text)) << text;
    EXPECT_TRUE(SameBytes(guid, CountingGuid())) << text;
  }
}

TEST(GuidTest, MalformedTextsFailAndKeepData4) {
  // What a failed parse leaves: Data1 to Data3 hold the fields read before
  // the fault, Data4 is never touched.
  struct Case {
    const char* text;
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
  } const cases[] = {
      {"", 0xEEEEEEEE, 0xEEEE, 0xEEEE},
      {"zz020100-0504-0706-0809-0A0B0C0D0E0F", 0xEEEEEEEE, 0xEEEE, 0xEEEE},
      {"03020100", 0x03020100, 0xEEEE, 0xEEEE},
      {"03020100-0504+0706-0809-0A0B0C0D0E0F", 0x03020100, 0x0504, 0xEEEE},
      {"03020100-0504-0706-0809-0A0B0C0D0E", 0x03020100, 0x0504, 0x0706},  // ten fields
      {"03020100-0504-0706-08090A0B0C0D0E0F", 0x03020100, 0x0504, 0x0706},
      {"03020100-0504-0706-0809-0A0B0C0D0EXY", 0x03020100, 0x0504, 0x0706},
  };
  for (const auto& c : cases) {
    Guid guid = FilledGuid(0xEE);
    EXPECT_FALSE(Common::Text2Guid(guid, c.text)) << c.text;
    EXPECT_EQ(guid.Data1, c.data1) << c.text;
    EXPECT_EQ(guid.Data2, c.data2) << c.text;
    EXPECT_EQ(guid.Data3, c.data3) << c.text;
    for (auto byte : guid.Data4) EXPECT_EQ(byte, 0xEE) << c.text;
  }
  Guid guid = FilledGuid(0xEE);
  EXPECT_FALSE(Common::Text2Guid(guid, nullptr));
  EXPECT_TRUE(SameBytes(guid, FilledGuid(0xEE)));
}

TEST(GuidTest, CreatedGuidsAreVersionFourWithVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Guid guid;
    ASSERT_TRUE(Common::CreateGuid(guid, nullptr));
    const std::string text = Common::Guid2Text(guid);
    ASSERT_EQ(text.size(), 36u);
    // Index 14 starts the third group (8 + 1 + 4 + 1) and holds the version. Index 19 starts the
    // fourth, whose top two bits are 10, which leaves 8, 9, A or B.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    Guid parsed;
    ASSERT_TRUE(Common::Text2Guid(parsed, text.c_str()));
    EXPECT_TRUE(SameBytes(parsed, guid));
    seen.insert(text);
  }
  // The set drops equal texts, so 200 entries mean that no value came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GuidTest, NameBasedGuidIsRefused) {
  // Starts from a known pattern, so that any write by the refused call would be seen.
  Guid guid = CountingGuid();
  EXPECT_FALSE(Common::CreateGuid(guid, "x"));
  EXPECT_TRUE(SameBytes(guid, CountingGuid()));
}

}  // namespace
