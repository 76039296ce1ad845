/*
 * Converts between bytes and Base64 text in two alphabets that differ in their last two
 * characters. Encode works on groups of three bytes; both decoders share DecodeWith, a bit
 * accumulator that hands out each byte as soon as eight bits are there, and differ in the lookup
 * table and in where the bytes go.
 */
#include "agentcore/Base64.h"

#include <array>

namespace Quorix::Internals {
namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of every byte in `alphabet`, -1 for foreign bytes.
std::array<int, 256> MakeTable(const char* alphabet) {
    std::array<int, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = i;
    }
    return table;
}

// Feeds 6-bit groups into `emit` until the first foreign character.
template <class Emit>
void DecodeWith(const std::array<int, 256>& table, const std::string& text, Emit emit) {
    std::uint32_t accumulator = 0;
    int waitingBits = 0;
    // The unsigned type keeps bytes above 127 as indexes 128 to 255 instead of negative ones.
    for (unsigned char c : text) {
        int value = table[c];
        if (value < 0) {
            return;
        }
        // Old bits shift out at the top harmlessly, since at most the low 12 are still waiting.
        // For "TWE=", T (19) and W (22) make 1238, and 1238 >> 4 is 77, "M"; E (4) then completes
        // 97, "a"; "=" ends the loop and the two spare bits are dropped.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        waitingBits += 6;
        if (waitingBits >= 8) {
            waitingBits -= 8;
            emit(static_cast<std::uint8_t>((accumulator >> waitingBits) & 0xFF));
        }
    }
}

}  // namespace

std::string Base64::Encode(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        std::size_t left = size - i;
        // Missing bytes of the last group stay zero, and "=" replaces the characters that would
        // carry none of the input: one byte gives two "=", two bytes give one.
        if (left > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (left > 2) group |= bytes[i + 2];
        out += kStandardAlphabet[(group >> 18) & 0x3F];
        out += kStandardAlphabet[(group >> 12) & 0x3F];
        out += left > 1 ? kStandardAlphabet[(group >> 6) & 0x3F] : '=';
        out += left > 2 ? kStandardAlphabet[group & 0x3F] : '=';
    }
    return out;
}

std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t> Base64::Decode(const std::string& text) {
    static const auto table = MakeTable(kStandardAlphabet);
    // The lambda writes without a bounds check, so this size must cover the worst case: 7
    // characters decode to 5 bytes and get 6.
    auto buffer = std::make_unique<std::uint8_t[]>(text.size() / 4 * 3 + 3);
    std::size_t count = 0;
    DecodeWith(table, text, [&](std::uint8_t b) { buffer[count++] = b; });
    return {std::move(buffer), count};
}

std::vector<std::uint8_t> Base64::UrlDecode(const std::string& text) {
    static const auto table = MakeTable(kUrlAlphabet);
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4 + 1);
    DecodeWith(table, text, [&](std::uint8_t b) { out.push_back(b); });
    return out;
}

}  // namespace Quorix::Internals
