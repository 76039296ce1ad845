// Small helpers of the fuzz bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "support/Files.h"

namespace Korvane::Fuzz {

inline std::string Text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The text before the first `separator` and the text after it; all of it and
// "" when there is none.
inline std::pair<std::string, std::string> SplitAt(const std::string& text, char separator) {
    const std::size_t at = text.find(separator);
    if (at == std::string::npos) return {text, ""};
    return {text.substr(0, at), text.substr(at + 1)};
}

// A private folder of this process for the files a body writes; made once.
const std::string& ScratchFolder();

// Writes `text` to `path`, replacing the file.
using Korvane::Test::WriteFile;

// Logging stays off: the bodies run millions of times.
void QuietLogs();

}  // namespace Korvane::Fuzz
