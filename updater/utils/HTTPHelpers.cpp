/*
 * Percent-encodes and decodes URL texts byte by byte, without splitting them into their parts.
 */
#include "utils/HTTPHelpers.h"

#include <stdexcept>

namespace Korvane::Bax::Net {
namespace {

bool IsUnreserved(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // "%" is not in the list, so text that is already encoded gets encoded again: "%20" becomes
    // "%2520".
    switch (c) {
        case '&':
        case '-':
        case '.':
        case '/':
        case '=':
        case '?':
        case '_': return true;
        default: return false;
    }
}

}  // namespace

std::string UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (IsUnreserved(c)) {
            result += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        result += '%';
        result += kHex[byte >> 4];
        result += kHex[byte & 0x0f];
    }
    return result;
}

std::string UrlDecode(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        // Read exactly like std::stoi(..., 16): white space and a sign are
        // accepted, reading stops at the first character that is not hex.
        int value = 0;
        try {
            // "%41" reads as 65, the letter A. A "%" at the very end yields an empty substring,
            // for which stoi throws invalid_argument, a logic_error.
            value = std::stoi(text.substr(i + 1, 2), nullptr, 16);
        } catch (const std::logic_error&) {
            throw std::runtime_error(text + " : url encoding is invalid");
        }
        // The mask brings signed values into one byte: "%-1" reads as -1 and becomes 255.
        result += static_cast<char>(value & 0xff);
        // Both characters are skipped even if only one was read, so "%4G" gives byte 4 and drops
        // the G.
        i += 2;
    }
    return result;
}

}  // namespace Korvane::Bax::Net
