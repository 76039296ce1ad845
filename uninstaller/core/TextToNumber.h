// Lenient parsing of unsigned numbers. Stateless; any thread may call it.
#pragma once

// Parses an unsigned 64-bit number. True when the whole text is one valid
// number, surrounded by any number of spaces.
//
// base 10 means automatic: a trailing "h" or "H" (after the first
// character) makes the text hexadecimal, and a "0x" or "0X" prefix switches
// to hexadecimal after it; the two cannot be combined. Any other base is used
// as it is, with no prefix or suffix. Digits are 0-9 and letters A-Z (either
// case) for 10 to 35, each below the base.
//
// out holds the value read so far even when the answer is false (a syntax
// error, a digit not below the base, or an overflow of 64 bits).
bool TextToNumber(unsigned long long& out, const char* text, unsigned char base);
bool TextToNumber(unsigned long long& out, const unsigned short* text, unsigned char base);
