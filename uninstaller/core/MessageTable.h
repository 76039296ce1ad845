#pragma once

// Internal to the core library and its tests: the built-in message table and
// the checks on message tables. Layout, little-endian: u32 size of the whole
// table, u32 verifier, 254 u32 entries at offsets 8 to 1020 (the entry at
// offset n holds the distance from n to its text), the texts from offset
// 1024 on.

// The built-in English table, generated from core/MessageTextList.h.
extern const unsigned char DefaultTexts[];
extern const unsigned DefaultTextsSize;

namespace Common {

constexpr unsigned kMessageTableHeaderSize = 1024;

// Whether data[0..size) may serve as the message table of this build: at
// least the header, size word equal to size, this build's verifier, and every
// entry's text starting in the text area and ending inside the table (a zero
// unit at an even offset for UTF-16 texts, a zero byte for 8-bit and unknown
// ones).
bool IsUsableMessageTable(const unsigned char* data, unsigned size);

// Whether text lies in the built-in table or in a message file that was ever
// made current; such texts stay valid until the process ends.
bool IsMessageTableText(const void* text);

}  // namespace Common
