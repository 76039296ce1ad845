/*
 * Byte-wise text helpers for building ids; both work on a copy, leave the caller's string alone
 * and ignore the locale.
 */
#include "model/TextRules.h"

#include <algorithm>

namespace Korvane::Updater {

std::string ToLowerAscii(const std::string& text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

std::string DotsToDashes(std::string text) {
    std::replace(text.begin(), text.end(), '.', '-');
    return text;
}

}  // namespace Korvane::Updater
