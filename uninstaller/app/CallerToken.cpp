/*
 * Derives the caller token by reordering the machine id's 16 bytes and XORing them with a
 * build-time mask, and compares token texts without stopping at the first difference. The calling
 * installer must use the same mask and step, or its tokens won't match.
 */
#include "app/CallerToken.h"

#include <cstdint>
#include <cstring>

namespace Halvstone {
namespace {

// From the build settings UNINSTALLER_TOKEN_MASK (32 hexadecimal digits) and
// UNINSTALLER_TOKEN_STEP (an odd number below 16).
constexpr const char kMask[] = UNINSTALLER_TOKEN_MASK;
constexpr unsigned kStep = UNINSTALLER_TOKEN_STEP;
static_assert(sizeof kMask == 33, "UNINSTALLER_TOKEN_MASK must be 32 hexadecimal digits");
static_assert(kStep % 2 == 1 && kStep < 16, "UNINSTALLER_TOKEN_STEP must be odd and below 16");

constexpr uint8_t Nibble(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); }

}  // namespace

std::string ComputeCallerToken(const Common::GuidTemplate<Common::LittleEndian>& machineId) {
  uint8_t in[16];
  std::memcpy(in, &machineId, sizeof in);
  uint8_t out[16];
  for (unsigned i = 0; i < 16; ++i) {
    const uint8_t mask = static_cast<uint8_t>(Nibble(kMask[2 * i]) << 4 | Nibble(kMask[2 * i + 1]));
    // An odd step shares no factor with 16, so each input byte is used exactly once: step 3 reads
    // bytes 0, 3, 6, 9, 12, 15, 2 and so on.
    out[i] = static_cast<uint8_t>(in[(i * kStep) % 16] ^ mask);
  }
  Common::GuidTemplate<Common::LittleEndian> token{};
  std::memcpy(&token, out, sizeof out);
  return Common::Guid2Text(token);
}

bool TokenMatches(const std::string& given, const std::string& expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

}  // namespace Halvstone
