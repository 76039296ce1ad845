/*
 * Brings operating system and architecture names to one spelling, so that builds described in
 * different words compare equal: each text is lower-cased and then looked up in its own synonym
 * table.
 */
#include "model/Platform.h"

#include <array>
#include <utility>

#include "model/TextRules.h"

namespace Korvane::Updater {
namespace {

using Synonym = std::pair<const char*, const char*>;

constexpr std::array<Synonym, 6> kArchSynonyms{{
    {"x86-64", "x64"},
    {"amd64", "x64"},
    {"intel64", "x64"},
    {"i386", "x86"},
    {"x86-32", "x86"},
    {"x32", "x86"},
}};

constexpr std::array<Synonym, 6> kOsSynonyms{{
    {"windows", "win"},
    {"win32", "win"},
    {"macintosh", "mac"},
    {"macos", "mac"},
    {"osx", "mac"},
    {"darwin", "mac"},
}};

template <std::size_t N>
std::string Normalise(const std::string& text, const std::array<Synonym, N>& synonyms) {
    std::string lowered = ToLowerAscii(text);
    // Table keys must be lower-case, since the text already is: "AMD64" becomes "amd64" and
    // returns "x64", while "arm64" matches nothing and falls through.
    for (const auto& [from, to] : synonyms) {
        if (lowered == from) {
            return to;
        }
    }
    return lowered;
}

}  // namespace

Platform::Platform(const std::string& os, const std::string& arch)
    : os(Normalise(os, kOsSynonyms)), arch(Normalise(arch, kArchSynonyms)) {}

}  // namespace Korvane::Updater
