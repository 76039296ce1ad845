/*
 * Loads the settings store the way its two layers stack, YAML first and JSON merged over it, then
 * writes it out and reads values of several shapes. The input holds both files, parted by a zero
 * byte.
 */
#include <exception>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "modules/Configurator/impl/Config.h"

namespace Korvane::Fuzz {

void FuzzSettings(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (QuietLogs(), true);
    (void)quiet;
    // With no zero byte the whole input is YAML and the JSON file is empty.
    const auto [yaml, json] = SplitAt(Text(data, size), '\0');
    const std::string yamlFile = ScratchFolder() + "/settings.yaml";
    const std::string jsonFile = ScratchFolder() + "/settings.json";
    WriteFile(yamlFile, yaml);
    WriteFile(jsonFile, json);
    Korvane::Updater::Config config;
    try {
        config.ParseYamlConfig(yamlFile);
    } catch (const std::exception&) {
        // A structural error: start-up would fail here.
    }
    // Merged twice, so the second pass meets a tree that already holds the first one's result. No
    // try surrounds these calls: an exception here leaves the body as a failure.
    config.ParseJsonConfig(jsonFile);
    config.ParseJsonConfig(jsonFile);
    try {
        config.ToJson();
    } catch (const std::exception&) {
        // A tree JSON cannot show.
    }
    config.GetValue<std::string>("UpdaterMode");
    config.GetValue<unsigned long long>("CacheSize");
    config.GetValues<std::string>("UpdateIndexes");
    config.GetPairValues<std::string, std::string>("Logger");
    config.GetArrayOfPairValues<std::string, std::string>("Logger.LogOutputConfig");
}

Seeds FuzzSettingsSeeds() {
    return {
        std::string("UpdaterMode: UpdaterAgent\nUpdateIndexes:\n  - \"http://127.0.0.1/index.json\"\n"
                    "Logger:\n  GlobalLogLevel: debug\n  LogOutputConfig:\n    - destination: file\n"
                    "      format: json\nm: &m {a: 1}\nn: *m\n") +
            '\0' +
            R"({"CacheSize":1048576,"DhtBootstrap":null,"Logger":{"GlobalLogLevel":"info"},"UpdateIndexes":["a"]})",
        std::string("a.b: 1\nc: [x, y]\n") + '\0' + "[1,2]",
        std::string("") + '\0' + R"({"UpdaterListen":"127.0.0.1:18019"})",
    };
}

}  // namespace Korvane::Fuzz
