// Operating system and architecture of a product build, in normalised form.
// A plain value; safe to copy between threads.
#pragma once

#include <string>

namespace Korvane::Updater {

struct Platform {
    Platform() = default;
    // Lower-cases both texts (ASCII letters only) and maps the known synonyms
    // to one form: "x86-64", "amd64", "intel64" -> "x64"; "i386", "x86-32",
    // "x32" -> "x86"; "windows", "win32" -> "win"; "macintosh", "macos",
    // "osx", "darwin" -> "mac". Matching is exact and whole; anything else
    // stays lower-cased and otherwise unchanged.
    Platform(const std::string& os, const std::string& arch);

    std::string os;
    std::string arch;
};

}  // namespace Korvane::Updater
