/*
 * Supplies the two lookup tables that the templates in the header take as arguments; the decoding
 * one is computed at compile time by inverting the alphabet.
 */
#include "registry/Base64.h"

namespace Base64 {

const unsigned char _EncodeTable[64] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
                                        'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
                                        'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
                                        'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

namespace {

struct DecodeTable {
  unsigned char values[128];
  constexpr DecodeTable() : values() {
    // Filled first, so characters not assigned below stay invalid. The three markers lie above 63
    // and can't collide with a 6-bit value.
    for (unsigned char& value : values) value = kInvalid;
    for (int i = 0; i < 64; ++i) {
      // For example, i = 27 gives 'a' + 1, so the entry of 'b' becomes 27.
      const char c = i < 26 ? 'A' + i : i < 52 ? 'a' + (i - 26) : i < 62 ? '0' + (i - 52) : i == 62 ? '+' : '/';
      values[static_cast<int>(c)] = static_cast<unsigned char>(i);
    }
    values[static_cast<int>('\t')] = values[static_cast<int>('\n')] = kSpace;
    values[static_cast<int>('\r')] = values[static_cast<int>(' ')] = kSpace;
    values[static_cast<int>('=')] = kPad;
  }
};

constexpr DecodeTable kDecode;

}  // namespace

const unsigned char* const _DecodeTable = kDecode.values;

}  // namespace Base64
