// Four-part version of a product, component or index.
// A plain value; safe to copy between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Korvane::Updater {

struct Version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::int32_t build = 0;

    // Reads a version text with the format "%d.%d.%d.%d": all four numbers
    // start at 0 and the scan stops at the first part that does not match,
    // so "1.2" gives 1.2.0.0, "abc" and "" give 0.0.0.0, "1.2.3.4.5" gives
    // 1.2.3.4. Never fails.
    static Version Parse(const std::string& text);

    // The four numbers in decimal joined by "." (a minus sign is kept).
    std::string ToString() const;
    explicit operator std::string() const { return ToString(); }

    // Lexicographic over major, minor, patch, build as signed integers.
    friend auto operator<=>(const Version&, const Version&) = default;
    friend bool operator==(const Version&, const Version&) = default;
};

std::ostream& operator<<(std::ostream& out, const Version& version);

}  // namespace Korvane::Updater
