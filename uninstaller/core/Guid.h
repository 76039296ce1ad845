#pragma once

#include <cstdint>
#include <string>

namespace Common {

// Byte order tag of GuidTemplate: the integers are kept in the machine's
// little-endian order.
struct LittleEndian {};

// A 16-byte GUID, laid out as Data1, Data2, Data3, Data4.
template <typename ByteOrder>
struct GuidTemplate {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GuidTemplate<LittleEndian>) == 16);

// Makes a random version-4 GUID (variant bits 10). A non-null name asks for a
// name-based GUID, which is not offered: false, guid unchanged. Otherwise true.
bool CreateGuid(GuidTemplate<LittleEndian>& guid, const char* name);

// The 36-character text form, upper-case hexadecimal without braces:
// "03020100-0504-0706-0809-0A0B0C0D0E0F" for the bytes 0x00 to 0x0F.
std::string Guid2Text(const GuidTemplate<LittleEndian>& guid);

// Parses the text form as sscanf does (either case; text after the last field
// is ignored); true only when all 11 fields were read. Data1 to Data3 are
// written as they are read, so a failed parse may leave them changed; Data4
// is written only on success. A null text gives false.
bool Text2Guid(GuidTemplate<LittleEndian>& guid, const char* text);

}  // namespace Common
