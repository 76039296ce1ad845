/*
 * Turns version texts into four 32-bit numbers and back. Parse walks one cursor through the text
 * and lets ScanInt read a number at each step, ending at the first mismatch with the remaining
 * parts still 0.
 */
#include "model/Version.h"

#include <cctype>
#include <cstdio>
#include <limits>
#include <ostream>

namespace Korvane::Updater {
namespace {

// One "%d" conversion as scanf does it: blanks skipped, an optional sign,
// then at least one digit. Texts come from clients and indexes, so a number
// too large for 32 bits is clamped instead of overflowing.
bool ScanInt(const char*& cursor, std::int32_t& out) {
    const char* p = cursor;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    // One above the 32-bit maximum, so that -2147483648 survives until the sign is applied. Once
    // value exceeds it, further digits are consumed but not added: "99999999999" stops at
    // 9999999999 and is clamped to 2147483647.
    constexpr long long kLimit = static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1;
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        if (value <= kLimit) {
            value = value * 10 + (*p - '0');
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > std::numeric_limits<std::int32_t>::max()) {
        value = std::numeric_limits<std::int32_t>::max();
    } else if (value < std::numeric_limits<std::int32_t>::min()) {
        value = std::numeric_limits<std::int32_t>::min();
    }
    out = static_cast<std::int32_t>(value);
    cursor = p;
    return true;
}

}  // namespace

Version Version::Parse(const std::string& text) {
    Version version;
    std::int32_t* parts[] = {&version.major, &version.minor, &version.patch, &version.build};
    const char* cursor = text.c_str();
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*cursor != '.') {
                break;
            }
            ++cursor;
        }
        // On failure ScanInt leaves both the cursor and the part untouched, so "1.2.x" gives
        // 1.2.0.0.
        if (!ScanInt(cursor, *parts[i])) {
            break;
        }
    }
    return version;
}

std::string Version::ToString() const {
    // Four numbers of up to 11 characters, three dots and the final NUL need 48 bytes.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", major, minor, patch, build);
    return buffer;
}

std::ostream& operator<<(std::ostream& out, const Version& version) { return out << version.ToString(); }

}  // namespace Korvane::Updater
