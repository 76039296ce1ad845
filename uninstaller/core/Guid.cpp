/*
 * Creates random GUIDs and converts them to and from text. Printing and parsing use the same field
 * layout, so what one writes the other reads back; the two format strings must be changed
 * together.
 */
#include "core/Guid.h"

#include <cstdio>

#include "core/Random.h"

namespace Common {

bool CreateGuid(GuidTemplate<LittleEndian>& guid, const char* name) {
  if (name) return false;
  Randomize(&guid, sizeof guid, false);
  // Keeps the low six bits and forces the top two to binary 10: 0xFF becomes 0xBF, 0x00 becomes
  // 0x80.
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) + 0x80);
  guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFF) + 0x4000);
  return true;
}

std::string Guid2Text(const GuidTemplate<LittleEndian>& guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

bool Text2Guid(GuidTemplate<LittleEndian>& guid, const char* text) {
  if (!text) return false;
  // sscanf stores each field as it converts it: Data1 to Data3 go straight
  // into the GUID, Data4 only once every field was read.
  static_assert(sizeof(unsigned) == sizeof guid.Data1 && sizeof(unsigned short) == sizeof guid.Data2);
  // %02X stores a whole unsigned, so reading straight into the one-byte Data4 elements would
  // overwrite their neighbours.
  unsigned data4[8];
  const int fields =
      std::sscanf(text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", &guid.Data1, &guid.Data2, &guid.Data3,
                  &data4[0], &data4[1], &data4[2], &data4[3], &data4[4], &data4[5], &data4[6], &data4[7]);
  if (fields != 11) return false;
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(data4[i]);
  return true;
}

}  // namespace Common
