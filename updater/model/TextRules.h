// Text rules shared by the model records: ASCII lower-casing and the
// dot-to-dash rewrite that turns a joined key into a packageId.
#pragma once

#include <string>

namespace Korvane::Updater {

// Maps the letters A to Z to a to z, byte by byte; every other byte stays.
std::string ToLowerAscii(const std::string& text);

// Replaces every "." of the text by "-".
std::string DotsToDashes(std::string text);

}  // namespace Korvane::Updater
