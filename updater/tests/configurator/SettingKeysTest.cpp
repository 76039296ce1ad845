// Every key the getters and setters reach: its stored name, what a fresh
// store answers, and the round trip from a setter through the saved global
// settings file into a configurator that loads it.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "modules/Configurator/impl/ConfiguratorImpl.h"

using namespace Korvane::Updater;
using namespace ConfiguratorTests;
namespace fs = boost::filesystem;

namespace {

std::string Show(const HostAddress& address) { return address.host + ":" + std::to_string(address.port); }

// Each entry ends with a semicolon, so an empty list gives "", the fallback expected of the list
// keys, and a single entry still carries its separator.
std::string Show(const std::vector<HostAddress>& addresses) {
    std::string text;
    for (const HostAddress& address : addresses) text += Show(address) + ";";
    return text;
}

std::string Show(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += item + ";";
    return text;
}

struct KeyCase {
    std::string name;                                // the key in the settings files
    std::function<std::string(Configurator&)> read;  // the getter, shown as text
    std::string fallback;                            // what a fresh store answers
    std::function<void(Configurator&)> write;        // the setter with a value of its own
    // Numbers are expected as JSON strings, "45" and not 45; the two compare unequal, so the type
    // is checked along with the value.
    nlohmann::json stored;                           // what the saved file holds then
    std::string readBack;                            // what the getter answers then
};

// The table is built on the first call and shared afterwards. Its lambdas capture nothing, so one
// entry serves both the writing and the loading configurator.
const std::vector<KeyCase>& Keys() {
    using C = Configurator;
    // A new entry needs a written value different from its fallback, or the final read could not
    // tell a loaded setting from a default. Some values also probe width: 5368709120 does not fit
    // in 32 bits, and 4000000000 fits only when unsigned.
    static const std::vector<KeyCase> keys = {
        {"ConfigPriority", [](C& c) { return Korvane::Bax::Utils::ConfigPriorityToString(c.GetConfigPriority()); },
         "global", [](C& c) { c.SetConfigPriority(Types::ConfigPriority::User); }, "user", "user"},
        {"UpdaterMode", [](C& c) { return Korvane::Bax::Utils::UpdaterModeToString(c.GetDirectiveUpdaterMode()); },
         "UpdaterAgent", [](C& c) { c.SetUpdaterMode(Types::UpdaterMode::Updater); }, "Updater", "Updater"},
        {"UpdaterAgents", [](C& c) { return Show(c.GetUpdaterAgents()); }, "",
         [](C& c) {
             // One address with a port and one without: both are stored as given, and the second
             // gains 18018 when read.
             c.SetUpdaterAgents({"10.0.0.1:9000", "10.0.0.2"});
         },
         nlohmann::json{"10.0.0.1:9000", "10.0.0.2"}, "10.0.0.1:9000;10.0.0.2:18018;"},
        {"UpdateIndexes", [](C& c) { return Show(c.GetUpdateIndexes()); }, "",
         [](C& c) { c.SetUpdateIndexes({"http://x/1.json"}); }, nlohmann::json{"http://x/1.json"}, "http://x/1.json;"},
        {"ConnectionTimeout", [](C& c) { return std::to_string(c.GetConnectionTimeout()); }, "120",
         [](C& c) { c.SetConnectionTimeout(45); }, "45", "45"},
        {"DownloadTimeout", [](C& c) { return std::to_string(c.GetDownloadTimeout()); }, "3600",
         [](C& c) { c.SetDownloadTimeout(7200); }, "7200", "7200"},
        {"IndexDownloadTimeout", [](C& c) { return std::to_string(c.GetIndexDownloadTimeout()); }, "600",
         [](C& c) { c.SetIndexDownloadTimeout(30); }, "30", "30"},
        {"CacheSize", [](C& c) { return std::to_string(c.GetCacheSize()); }, "209715200",
         [](C& c) { c.SetCacheSize(5368709120ull); }, "5368709120", "5368709120"},
        {"CacheTTL", [](C& c) { return std::to_string(c.GetCacheTTL()); }, "30",
         [](C& c) { c.SetCacheTTL(4000000000u); }, "4000000000", "4000000000"},
        {"DhtBootstrap", [](C& c) { return c.GetDhtBootstrap(); }, "", [](C& c) { c.SetDhtBootstrap("a:1,b:2"); },
         "a:1,b:2", "a:1,b:2"},
        {"DhtListen", [](C& c) { return Show(c.GetDhtListen()); }, "0.0.0.0:6888",
         [](C& c) { c.SetDhtListen("10.1.1.1:6999"); }, "10.1.1.1:6999", "10.1.1.1:6999"},
        {"UpdaterListen", [](C& c) { return Show(c.GetUpdaterListen()); }, "127.0.0.1:18019",
         [](C& c) { c.SetUpdaterListen("127.0.0.2:8000"); }, "127.0.0.2:8000", "127.0.0.2:8000"},
        {"UpdaterAgentListen", [](C& c) { return Show(c.GetUpdaterAgentListen()); }, "0.0.0.0:18018",
         [](C& c) { c.SetUpdaterAgentListen("10.2.2.2"); }, "10.2.2.2", "10.2.2.2:18018"},
        {"brimel.http", [](C& c) { return Show(c.GetBrimelAddress()); }, "127.0.0.1:9999",
         [](C& c) { c.SetBrimelAddress("10.9.9.9:1234"); }, "10.9.9.9:1234", "10.9.9.9:1234"},
    };
    return keys;
}

class SettingKeysTest : public ::testing::Test {
protected:
    SettingKeysTest()
        : home_(dir_ / "home"), brimelHome_("BRIMEL_HOME", home_), noAgentLocation_("AGENT_LOCATION", std::nullopt) {}

    std::string GlobalFile() const {
        return (fs::path(home_) / "var" / "qsm-downloader" / "qsm-downloader.json").string();
    }

    // Declaration order matters here: home_ is built from dir_, and brimelHome_ from home_,
    // whatever order the constructor's list uses.
    TempFolder dir_;
    std::string home_;
    ScopedEnv brimelHome_;
    ScopedEnv noAgentLocation_;
};

TEST_F(SettingKeysTest, EveryKeyHasItsFallbackAndSurvivesTheSettingsFile) {
    for (const KeyCase& key : Keys()) {
        SCOPED_TRACE(key.name);
        // Settings saved for the previous key would otherwise be loaded by the next writer, which
        // could then not show its fallbacks. On the first pass the folder may not exist, which
        // remove_all accepts.
        fs::remove_all(home_);
        ConfiguratorImpl writer;
        writer.Init(nullptr);
        EXPECT_EQ(key.read(writer), key.fallback);

        key.write(writer);
        EXPECT_EQ(key.read(writer), key.readBack);
        // The file is parsed only after this call, since the setter alone is checked just through
        // the getter.
        writer.UserSettingsApplied();
        // A dotted name is a path of nested members.
        std::string pointer = "/" + key.name;
        // "/brimel.http" becomes "/brimel/http", the member http inside the object brimel; names
        // without a dot stay as they are.
        for (char& c : pointer) c = c == '.' ? '/' : c;
        const auto saved = nlohmann::json::parse(std::ifstream(GlobalFile()));
        // An assertion rather than an expectation, because at() below throws on an absent member.
        // A failure here ends the test, leaving the remaining keys unchecked.
        ASSERT_TRUE(saved.contains(nlohmann::json::json_pointer(pointer)));
        EXPECT_EQ(saved.at(nlohmann::json::json_pointer(pointer)), key.stored);

        // A second object has none of the writer's memory, so its answer has to come from what was
        // saved under home_.
        ConfiguratorImpl reader;
        reader.Init(nullptr);
        EXPECT_EQ(key.read(reader), key.readBack);
    }
}

// The read rules of the numbers at and beyond their ends; the refused ones
// are warned about, in words that name the key.
TEST_F(SettingKeysTest, NumbersAreReadWithinTheirBounds) {
    struct Case {
        std::string yaml;
        std::function<long long(Configurator&)> read;
        // Wide enough for both -2147483648 and 4294967295, so neither end wraps before the
        // comparison.
        long long expected;
        bool warned;
    };
    // Falling back and warning are separate outcomes: 2147483648, one past the signed 32-bit
    // maximum, gives 120 with no such warning, while a retry interval of 0 gives 15 with one. A
    // CacheTTL of 0 and a DownloadTimeout of -1 are kept as written.
    const std::vector<Case> cases = {
        {"ConnectionTimeout: -2147483648", [](Configurator& c) { return c.GetConnectionTimeout(); }, -2147483648LL,
         false},
        {"ConnectionTimeout: 2147483648", [](Configurator& c) { return c.GetConnectionTimeout(); }, 120, false},
        {"UpdateServerRetryInterval: 4294967295", [](Configurator& c) { return c.GetServerRetryInterval(); },
         4294967295LL, false},
        {"UpdateServerRetryInterval: 0", [](Configurator& c) { return c.GetServerRetryInterval(); }, 15, true},
        {"CacheTTL: 0", [](Configurator& c) { return c.GetCacheTTL(); }, 0, false},
        {"DownloadTimeout: -1", [](Configurator& c) { return c.GetDownloadTimeout(); }, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        fs::remove_all(home_);
        // The output stream does not create folders, and etc was just removed with the rest of
        // home_.
        fs::create_directories(fs::path(home_) / "etc");
        // The temporary stream closes at the end of this statement, so the line is on disk before
        // Init runs.
        std::ofstream(fs::path(home_) / "etc" / "qsm-downloader.yaml") << c.yaml << "\n";
        ConfiguratorImpl configurator;
        configurator.Init(nullptr);
        // Created after Init and before the getter, because the warning is expected from the read
        // itself.
        LogCapture log;
        EXPECT_EQ(c.read(configurator), c.expected);
        EXPECT_EQ(log.FindAll(" is invalid, using ", kWarning).size(), c.warned ? 1u : 0u);
    }
}

}  // namespace
