#pragma once
// Base64 with the standard alphabet, over 16-bit text units.
namespace Base64 {

// The standard alphabet: "A"-"Z", "a"-"z", "0"-"9", "+", "/".
extern const unsigned char _EncodeTable[64];
// By 7-bit character: its 6-bit value; 0x41 white space (TAB, LF, CR,
// space: skipped); 0x42 the pad "="; 0x40 invalid.
extern const unsigned char* const _DecodeTable;  // 128 entries

constexpr unsigned char kInvalid = 0x40;
constexpr unsigned char kSpace = 0x41;
constexpr unsigned char kPad = 0x42;

// Writes 4 units per started group of 3 bytes ("=" padding when pad);
// returns the end of what it wrote. No line breaks.
template <typename Unit>
Unit* _Encode(Unit* out, const unsigned char* begin, const unsigned char* end, const unsigned char* alphabet,
              bool pad) {
  for (; end - begin >= 3; begin += 3) {
    *out++ = alphabet[begin[0] >> 2];
    *out++ = alphabet[((begin[0] & 3) << 4) | (begin[1] >> 4)];
    *out++ = alphabet[((begin[1] & 15) << 2) | (begin[2] >> 6)];
    *out++ = alphabet[begin[2] & 63];
  }
  if (end - begin == 2) {
    *out++ = alphabet[begin[0] >> 2];
    *out++ = alphabet[((begin[0] & 3) << 4) | (begin[1] >> 4)];
    *out++ = alphabet[(begin[1] & 15) << 2];
    if (pad) *out++ = '=';
  } else if (end - begin == 1) {
    *out++ = alphabet[begin[0] >> 2];
    *out++ = alphabet[(begin[0] & 3) << 4];
    if (pad) {
      *out++ = '=';
      *out++ = '=';
    }
  }
  return out;
}

// Decodes into out (room for 3 bytes per started group of 4 units); the end
// of what it wrote, or null when the text is not Base64. strict: the last
// group must be complete or properly padded.
template <typename Unit>
unsigned char* _Decode(unsigned char* out, const Unit* begin, const Unit* end, const unsigned char* table,
                       bool strict) {
  auto classify = [table](Unit unit) -> unsigned char {
    return static_cast<unsigned long>(unit) > 127 ? kInvalid : table[static_cast<unsigned>(unit)];
  };
  unsigned long accumulator = 0;
  int pending = 0;
  for (; begin != end; ++begin) {
    const unsigned char kind = classify(*begin);
    if (kind == kSpace) continue;
    if (kind == kInvalid) return nullptr;
    if (kind == kPad) break;
    accumulator = (accumulator << 6) | kind;
    if (++pending == 4) {
      *out++ = static_cast<unsigned char>(accumulator >> 16);
      *out++ = static_cast<unsigned char>(accumulator >> 8);
      *out++ = static_cast<unsigned char>(accumulator);
      accumulator = 0;
      pending = 0;
    }
  }
  if (begin == end && (pending == 0 || strict)) return pending == 0 ? out : nullptr;
  // Pending values at a pad, or at the end without strict mode.
  if (pending == 3) {
    *out++ = static_cast<unsigned char>(accumulator >> 10);
    *out++ = static_cast<unsigned char>(accumulator >> 2);
  } else if (pending == 2) {
    *out++ = static_cast<unsigned char>(accumulator >> 4);
    if (strict) {  // a second "=" must follow, only white space between
      for (++begin; begin != end && classify(*begin) == kSpace; ++begin) {
      }
      if (begin == end || classify(*begin) != kPad) return nullptr;
    }
  } else {
    return nullptr;
  }
  if (begin == end) return out;
  // After the pad characters only white space may follow.
  for (++begin; begin != end; ++begin) {
    const unsigned char kind = classify(*begin);
    if (kind != kSpace) return nullptr;
  }
  return out;
}

}  // namespace Base64
