#pragma once
// The header of a control request: a 64-bit code whose first four bytes, in
// memory order, are the request's four ASCII letters and whose upper four
// bytes are 0; the code's own fields follow in a derived struct.
#include <cstdint>

struct ioctl_argument {
  std::uint64_t code;
};

// The code of a four-letter request name: IoctlCode("GUFL") == 0x4C465547.
constexpr std::uint64_t IoctlCode(const char (&name)[5]) {
  return static_cast<std::uint64_t>(static_cast<unsigned char>(name[0])) |
         static_cast<std::uint64_t>(static_cast<unsigned char>(name[1])) << 8 |
         static_cast<std::uint64_t>(static_cast<unsigned char>(name[2])) << 16 |
         static_cast<std::uint64_t>(static_cast<unsigned char>(name[3])) << 24;
}
static_assert(IoctlCode("GUFL") == 0x4C465547);
