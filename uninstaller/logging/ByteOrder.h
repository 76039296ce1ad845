// Four-byte little-endian integers in byte buffers: the network packets, the
// channel lists, the serialised records and the gzip trailers store them so.
//
// No state; callable from any thread.
#pragma once

#include <cstdint>

namespace Logging {

// The value of the four bytes at data, lowest byte first.
inline uint32_t ReadLittleEndian(const void* data) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Stores value in the four bytes at data, lowest byte first.
inline void WriteLittleEndian(void* data, uint32_t value) {
  auto* bytes = static_cast<unsigned char*>(data);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace Logging
