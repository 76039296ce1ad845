/*
 * Cuts one fuzz input at a NUL byte into a pattern and a version text and hands both to the
 * loader's matcher; the seeds are joined with a NUL so that they split the same way.
 */
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "modules/UpdaterBrain/impl/ObjectLoader.h"

namespace Korvane::Fuzz {

void FuzzVersionPattern(const std::uint8_t* data, std::size_t size) {
    auto [pattern, version] = SplitAt(Text(data, size), '\0');
    // The loader matches client version texts of at most this length.
    version.resize(std::min(version.size(), Korvane::Updater::ObjectLoader::kMaxVersionTextLength));
    std::string error;
    Korvane::Updater::MatchVersionPattern(pattern, version, error);
}

Seeds FuzzVersionPatternSeeds() {
    // Besides ordinary patterns there is an unclosed group, which is no valid regex, and nested
    // repeats that backtrack heavily because the text fails at its last character.
    return {
        std::string("1\\..*") + '\0' + "1.7",    std::string("(10|11)\\.2\\.0\\.[0-9]+") + '\0' + "10.2.0.0",
        std::string("v1\\..*$") + '\0' + "V1.3", std::string("^(a+)+$") + '\0' + "aaaaaaaaaaaaaaaaaaaaaaaaaaaab",
        std::string("(") + '\0' + "1",           std::string("(.|.)*x") + '\0' + "1.0.0.0",
    };
}

}  // namespace Korvane::Fuzz
