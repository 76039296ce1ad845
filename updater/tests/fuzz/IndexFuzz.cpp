/*
 * Writes the input to one scratch file and has the update-index parser read it twice, first for
 * the header only and then in full. The parser works in its constructor, so building it is the
 * whole exercise, and a std::exception from it counts as an ordinary refusal.
 */
#include <exception>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "modules/UpdaterBrain/impl/UpdateIndexParser.h"

namespace Korvane::Fuzz {

void FuzzIndex(const std::uint8_t* data, std::size_t size) {
    // The comma expression makes the static's initialiser call QuietLogs, once per process.
    static const bool quiet = (QuietLogs(), true);
    (void)quiet;
    const std::string path = ScratchFolder() + "/index.json";
    WriteFile(path, Text(data, size));
    for (bool headerOnly : {true, false}) {
        // Inside the loop, so a refusal of the header pass doesn't skip the full one.
        try {
            Korvane::Updater::UpdateIndexParser parser(path.c_str(), headerOnly);
        } catch (const std::exception&) {
            // Refused like any malformed index.
        }
    }
}

Seeds FuzzIndexSeeds() {
    return {
        R"({"version":"1.0.0.1","release_date":"2026-01-01","products":[{"id":"P","name":"Product","os":[)"
        R"({"os_type":"linux","arch":[{"arch_type":"x64","versions":[{"version":"1.2.3.4","hash":"abababababababababababababababababababababababababababababababab",)"
        R"("url":"http://127.0.0.1/p","lang":"en"}],"components":[{"id":"C","name":"Comp","versions":[)"
        R"({"version":"2.0","hash":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd","url":"http://127.0.0.1/c","product_version":"1\\..*","patches":[)"
        R"({"base_version":"1\\.0\\..*","hash":"efefefefefefefefefefefefefefefefefefefefefefefefefefefefefefefef","url":"http://127.0.0.1/x"}]}]}]}]}]}]})",
        R"({"version":"2","products":{"a":{"id":"P","name":"N","os":null}}})",
        R"({"version":"3","products":[]})",
        "[]",
    };
}

}  // namespace Korvane::Fuzz
