/*
 * Takes the configurator through its life: Init creates the folders, reads the user YAML file and
 * the global JSON file and checks the addresses; Initialize then applies CachePath and marks the
 * dump as loaded; setters change memory only, and UserSettingsApplied writes the global file. The
 * fixture points BRIMEL_HOME at a temporary folder, so tests write their settings files before
 * they call Init. Log lines are captured to check warnings and errors. Tests that set
 * AGENT_LOCATION run in a process of their own, because its value is kept for the life of the
 * process.
 */
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "framework/ModuleDispatcher.h"
#include "framework/ModuleManager.h"
#include "logger/LoggerSettings.h"
#include "modules/Configurator/impl/ConfiguratorImpl.h"
#include "modules/Configurator/impl/UnitFolders.h"

using namespace Korvane::Updater;
using namespace ConfiguratorTests;
namespace fs = boost::filesystem;

namespace {

// The machine's resolver is not asked in tests.
class TestConfigurator : public ConfiguratorImpl {
public:
    // Set by a test to make the lookup fail, which shows that Initialize gets along without the
    // host's addresses.
    bool failResolve = false;

protected:
    std::vector<std::string> ResolveHostAddresses(const std::string&) override {
        if (failResolve) throw std::runtime_error("resolver says no");
        return {"127.0.0.1"};
    }
};

// A configurator whose agent home is a fresh temporary folder.
class ConfiguratorTest : public ::testing::Test {
protected:
    ConfiguratorTest() : home_(dir_ / "home"), brimelHome_("BRIMEL_HOME", home_) {}

    std::string WorkingFolder() const { return (fs::path(home_) / "var" / "qsm-downloader").string(); }
    std::string ConfigFolder() const { return (fs::path(home_) / "etc").string(); }
    // The user file is YAML in the config folder, whereas the global file is JSON in the working
    // folder. Saving writes the latter.
    std::string UserFile() const { return (fs::path(ConfigFolder()) / "qsm-downloader.yaml").string(); }
    std::string GlobalFile() const { return (fs::path(WorkingFolder()) / "qsm-downloader.json").string(); }

    // The folder has to be made here because this runs before Init, which would otherwise create
    // it.
    void WriteUserFile(const std::string& yaml) {
        fs::create_directories(ConfigFolder());
        WriteFile(UserFile(), yaml);
    }
    void WriteGlobalFile(const std::string& json) {
        fs::create_directories(WorkingFolder());
        WriteFile(GlobalFile(), json);
    }

    // Runs the second phase of the start. The manager and dispatcher live only as long as this
    // call, and the result is false when the module could not be set up.
    bool Initialize() {
        Korvane::Bax::ModuleManager manager;
        Korvane::Bax::ModuleDispatcher dispatcher(manager, &configurator_);
        return configurator_.Initialize(dispatcher);
    }

    // The order of these members matters. home_ is built from dir_, and BRIMEL_HOME is set from
    // home_ before the configurator is constructed. Destruction runs backwards, so the
    // configurator is gone before the variable is restored and the folder goes away.
    TempFolder dir_;
    std::string home_;
    ScopedEnv brimelHome_;
    TestConfigurator configurator_;
};

// --------------------------------------------------------------- defaults

TEST_F(ConfiguratorTest, FreshStoreAnswersTheDefaults) {
    // AGENT_LOCATION takes precedence over the stored address, so it must be unset for the default
    // Brimel address to show.
    ScopedEnv noAgentLocation("AGENT_LOCATION", std::nullopt);
    // Init has not run, so no file was read: the values below are what the getters fall back to
    // when a key is absent.
    const Configurator& c = configurator_;
    EXPECT_EQ(c.GetConnectionTimeout(), 120);
    EXPECT_EQ(c.GetDownloadTimeout(), 3600);
    EXPECT_EQ(c.GetIndexDownloadTimeout(), 600);
    EXPECT_EQ(c.GetCacheTTL(), 30u);
    EXPECT_EQ(c.GetCacheSize(), 209715200ull);
    EXPECT_EQ(c.GetServerRetryInterval(), 15u);
    EXPECT_EQ(c.GetDhtBootstrap(), "");
    EXPECT_EQ(c.GetDhtListen(), (HostAddress{"0.0.0.0", 6888}));
    EXPECT_EQ(c.GetUpdaterListen(), (HostAddress{"127.0.0.1", 18019}));
    EXPECT_EQ(c.GetUpdaterAgentListen(), (HostAddress{"0.0.0.0", 18018}));
    EXPECT_EQ(c.GetBrimelAddress(), (HostAddress{"127.0.0.1", 9999}));
    EXPECT_TRUE(c.GetUpdaterAgents().empty());
    EXPECT_TRUE(c.GetUpdateIndexes().empty());
    EXPECT_EQ(c.GetDirectiveUpdaterMode(), Types::UpdaterMode::UpdaterAgent);
    // With nothing stored the two getters differ: the directive mode falls back to UpdaterAgent,
    // the effective one to Misconfigured.
    EXPECT_EQ(c.GetEffectiveUpdaterMode(), Types::UpdaterMode::Misconfigured);
    EXPECT_EQ(c.GetConfigPriority(), Types::ConfigPriority::Global);
    EXPECT_FALSE(c.IsDumpLoaded());
}

TEST_F(ConfiguratorTest, ConnectionTimeoutReadsAtMost300) {
    // The pairs are the value stored and the value read. Only the upper end is limited, so 0 and
    // -5 come back unchanged, while 301 and the largest int read as 300.
    const std::pair<int, int> cases[] = {{301, 300}, {300, 300}, {0, 0}, {-5, -5}, {2147483647, 300}};
    for (const auto& [stored, read] : cases) {
        configurator_.SetConnectionTimeout(stored);
        EXPECT_EQ(configurator_.GetConnectionTimeout(), read) << stored;
    }
}

TEST_F(ConfiguratorTest, UnconvertibleValuesReadAsDefaults) {
    // None of these texts is a whole integer: "1.5" and "-1x" start like one but have characters
    // left over. Such a value must not stop the start, so the defaults apply.
    WriteUserFile("ConnectionTimeout: soon\nCacheSize: -1x\nCacheTTL: many\nDownloadTimeout: 1.5\n");
    configurator_.Init(nullptr);
    EXPECT_EQ(configurator_.GetConnectionTimeout(), 120);
    EXPECT_EQ(configurator_.GetCacheSize(), 209715200ull);
    EXPECT_EQ(configurator_.GetCacheTTL(), 30u);
    EXPECT_EQ(configurator_.GetDownloadTimeout(), 3600);
}

// An interval of 0 would run the index refresh back to back: it is refused
// with a warning and the default used; any other value is taken as it is.
TEST_F(ConfiguratorTest, ServerRetryIntervalOfZeroIsInvalidAndReadsAsTheDefault) {
    const std::pair<const char*, unsigned> cases[] = {{"0", 15u}, {"1", 1u}, {"60", 60u}};
    for (const auto& [stored, read] : cases) {
        WriteUserFile(std::string("UpdateServerRetryInterval: ") + stored + "\n");
        // A new configurator for each case, so that no value from the previous file remains in the
        // store.
        TestConfigurator configurator;
        configurator.Init(nullptr);
        // Created after Init so that it holds only what the getter itself logs. The warning
        // belongs to the read and not to the loading.
        LogCapture log;
        EXPECT_EQ(configurator.GetServerRetryInterval(), read) << stored;
        // Only the stored "0" reads as 15, so the expression expects one warning for it and none
        // for "1" and "60".
        EXPECT_EQ(log.FindAll("UpdateServerRetryInterval 0 is invalid, using 15 minutes", kWarning).size(),
                  read == 15u ? 1u : 0u)
            << stored;
    }
}

TEST_F(ConfiguratorTest, SettersAreSeenAtOnceAndStayInMemoryUntilApplied) {
    configurator_.Init(nullptr);
    // A first save provides the file to compare with. The setters below must leave it byte for
    // byte the same until the next save.
    configurator_.UserSettingsApplied();
    const std::string saved = ReadFile(GlobalFile());

    configurator_.SetCacheTTL(7);
    configurator_.SetCacheSize(1234);
    configurator_.SetDownloadTimeout(10);
    configurator_.SetIndexDownloadTimeout(11);
    configurator_.SetDhtBootstrap("a:1,b:2");
    configurator_.SetUpdateIndexes({"http://x/1.json", "http://x/2.json"});
    EXPECT_EQ(configurator_.GetCacheTTL(), 7u);
    EXPECT_EQ(configurator_.GetCacheSize(), 1234ull);
    EXPECT_EQ(configurator_.GetDownloadTimeout(), 10);
    EXPECT_EQ(configurator_.GetIndexDownloadTimeout(), 11);
    EXPECT_EQ(configurator_.GetDhtBootstrap(), "a:1,b:2");
    EXPECT_EQ(configurator_.GetUpdateIndexes(), (std::vector<std::string>{"http://x/1.json", "http://x/2.json"}));
    EXPECT_EQ(ReadFile(GlobalFile()), saved);

    configurator_.UserSettingsApplied();
    const auto json = nlohmann::json::parse(ReadFile(GlobalFile()));
    // The number is saved as the text "7", since the store keeps scalars as text. Readers of the
    // file must expect strings.
    EXPECT_EQ(json.at("CacheTTL"), "7");
    EXPECT_EQ(json.at("UpdateIndexes"), (nlohmann::json{"http://x/1.json", "http://x/2.json"}));
}

// ------------------------------------------------------------------- mode

TEST_F(ConfiguratorTest, UpdaterWithoutAgentsActsAsUpdaterAgent) {
    LogCapture log;
    configurator_.SetUpdaterMode(Types::UpdaterMode::Updater);
    // The directive mode keeps what was set; only the effective mode takes the missing agents into
    // account.
    EXPECT_EQ(configurator_.GetDirectiveUpdaterMode(), Types::UpdaterMode::Updater);
    EXPECT_EQ(configurator_.GetEffectiveUpdaterMode(), Types::UpdaterMode::UpdaterAgent);
    EXPECT_TRUE(!log.FindAll("Updater without updater agents.").empty());

    // The effective mode is worked out from the agents stored at the moment of the call, so adding
    // one and removing it again switches the answer both ways.
    configurator_.SetUpdaterAgents({"10.0.0.1"});
    EXPECT_EQ(configurator_.GetEffectiveUpdaterMode(), Types::UpdaterMode::Updater);

    configurator_.SetUpdaterAgents({});
    EXPECT_EQ(configurator_.GetEffectiveUpdaterMode(), Types::UpdaterMode::UpdaterAgent);

    configurator_.SetUpdaterMode(Types::UpdaterMode::Misconfigured);
    // The list of agents is empty at this point, yet Misconfigured is not turned into
    // UpdaterAgent. The replacement applies to Updater alone.
    EXPECT_EQ(configurator_.GetEffectiveUpdaterMode(), Types::UpdaterMode::Misconfigured);
}

TEST_F(ConfiguratorTest, AgentsWrittenAsOneTextCountAsNone) {
    // The agents are given as one scalar where a list is expected. The getter finds no list, and
    // the mode falls back just as it does without agents.
    WriteUserFile("UpdaterMode: Updater\nUpdaterAgents: 10.0.0.1:9000\n");
    configurator_.Init(nullptr);
    EXPECT_TRUE(configurator_.GetUpdaterAgents().empty());
    EXPECT_EQ(configurator_.GetEffectiveUpdaterMode(), Types::UpdaterMode::UpdaterAgent);
}

TEST_F(ConfiguratorTest, UnknownModeTextsThrow) {
    // The names are case sensitive, so "updater" is unknown. Init still succeeds, because the mode
    // text is converted when a getter asks for it.
    WriteUserFile("UpdaterMode: updater\n");
    configurator_.Init(nullptr);
    // Both getters go through the same checks by way of a pointer to member, since they must
    // report the unknown text in the same words.
    for (auto getter : {&Configurator::GetDirectiveUpdaterMode, &Configurator::GetEffectiveUpdaterMode}) {
        try {
            (configurator_.*getter)();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unknown UpdaterMode: updater");
        }
    }
    // The lock was released on the way out.
    configurator_.SetUpdaterMode(Types::UpdaterMode::Updater);

    // The setter's message does not contain the rejected text, unlike the getters' message above.
    try {
        configurator_.SetUpdaterMode(std::string("UPDATER"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown UpdaterMode");
    }
    // A number outside the enumeration is refused as well, as there would be no name to store for
    // it.
    EXPECT_THROW(configurator_.SetUpdaterMode(static_cast<Types::UpdaterMode>(7)), std::runtime_error);
    // Neither refused call touched the store: the mode set before them is still in force.
    EXPECT_EQ(configurator_.GetDirectiveUpdaterMode(), Types::UpdaterMode::Updater);

    configurator_.SetUpdaterMode(std::string("UpdaterAgent"));
    EXPECT_EQ(configurator_.GetDirectiveUpdaterMode(), Types::UpdaterMode::UpdaterAgent);
}

TEST(TypesTest, TextConversions) {
    using Korvane::Bax::Utils::GetConfigPriorityFromString;
    using Korvane::Bax::Utils::GetUpdaterModeFromString;
    EXPECT_EQ(GetUpdaterModeFromString("Updater"), Types::UpdaterMode::Updater);
    EXPECT_EQ(GetUpdaterModeFromString("UpdaterAgent"), Types::UpdaterMode::UpdaterAgent);
    EXPECT_EQ(GetUpdaterModeFromString("Misconfigured"), Types::UpdaterMode::Misconfigured);
    EXPECT_EQ(GetConfigPriorityFromString("user"), Types::ConfigPriority::User);
    EXPECT_EQ(GetConfigPriorityFromString("global"), Types::ConfigPriority::Global);
    // Each text is paired with the full message expected. The empty text gives a message that ends
    // right after the colon and the blank.
    const std::pair<std::string, std::string> failures[] = {
        {"updateragent", "unknown UpdaterMode: updateragent"},
        {"", "unknown config priority: "},
        {"User", "unknown config priority: User"},
    };
    for (const auto& [text, message] : failures) {
        try {
            // A search with rfind from position 0 asks whether the message starts with this text,
            // which tells which of the two conversions the case is meant for.
            if (message.rfind("unknown UpdaterMode", 0) == 0)
                GetUpdaterModeFromString(text);
            else
                GetConfigPriorityFromString(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    EXPECT_EQ(Korvane::Bax::Utils::UpdaterModeToString(Types::UpdaterMode::UpdaterAgent), "UpdaterAgent");
    EXPECT_EQ(Korvane::Bax::Utils::ConfigPriorityToString(Types::ConfigPriority::User), "user");
}

// -------------------------------------------------------------- addresses

TEST_F(ConfiguratorTest, AddressesTakeBracketedIpv6AndAMissingPartFallsBack) {
    ScopedEnv noAgentLocation("AGENT_LOCATION", std::nullopt);
    struct Case {
        std::string text;
        HostAddress expected;
    };
    // A host without a port gets 18019, the default of this setting. The brackets around an IPv6
    // address are taken off in the result, and 65535 is the highest port accepted.
    const Case cases[] = {
        {"192.168.1.2", {"192.168.1.2", 18019}},
        {"0.0.0.0:8080", {"0.0.0.0", 8080}},
        {"[::1]:8080", {"::1", 8080}},
        {"[::]", {"::", 18019}},
        {"[2001:db8:7::1]:1", {"2001:db8:7::1", 1}},
        {"h:65535", {"h", 65535}},
    };
    for (const auto& c : cases) {
        configurator_.SetUpdaterListen(c.text);
        EXPECT_EQ(configurator_.GetUpdaterListen(), c.expected) << c.text;
    }
    configurator_.SetDhtListen("[::]:6888");
    EXPECT_EQ(configurator_.GetDhtListen(), (HostAddress{"::", 6888}));
    configurator_.SetUpdaterAgentListen("[::]:18018");
    EXPECT_EQ(configurator_.GetUpdaterAgentListen(), (HostAddress{"::", 18018}));
    configurator_.SetBrimelAddress("[::1]:9998");
    EXPECT_EQ(configurator_.GetBrimelAddress(), (HostAddress{"::1", 9998}));
    // The default port is filled in for each entry separately: the first names 18018 itself, the
    // other two get it.
    configurator_.SetUpdaterAgents({"[2001:db8:7::1]:18018", "[2001:db8:7::2]", "10.0.0.1"});
    EXPECT_EQ(configurator_.GetUpdaterAgents(),
              (std::vector<HostAddress>{{"2001:db8:7::1", 18018}, {"2001:db8:7::2", 18018}, {"10.0.0.1", 18018}}));
}

TEST_F(ConfiguratorTest, AnAddressThatCannotBeReadIsRefusedNamingTheSettingAndTheValue) {
    ScopedEnv noAgentLocation("AGENT_LOCATION", std::nullopt);
    using Setter = std::function<void(Configurator&, const std::string&)>;
    // The name is the one the error message must contain. For the Brimel address that is the key
    // "brimel.http" and not the name of the setter.
    const std::vector<std::pair<std::string, Setter>> settings = {
        {"UpdaterListen", [](Configurator& c, const std::string& t) { c.SetUpdaterListen(t); }},
        {"UpdaterAgentListen", [](Configurator& c, const std::string& t) { c.SetUpdaterAgentListen(t); }},
        {"DhtListen", [](Configurator& c, const std::string& t) { c.SetDhtListen(t); }},
        {"brimel.http", [](Configurator& c, const std::string& t) { c.SetBrimelAddress(t); }},
        {"UpdaterAgents",
         [](Configurator& c, const std::string& t) {
             // A readable address comes first, so the check at the end shows that one bad entry
             // keeps the entire list from being stored.
             c.SetUpdaterAgents({"10.0.0.1", t});
         }},
    };
    // These cover a missing host, a port that is no number or above 65535, a blank in the host,
    // IPv6 without brackets, an unclosed bracket, brackets around something other than an address,
    // text after the bracket and no text at all.
    const std::vector<std::string> unreadable = {":80",  "host:abc", "h:70000",  "h:99999999999", "bad host", "::1",
                                                 "[::1", "[abc]",    "::1:9998", "[::1]:65536",   "[::]x",    ""};
    for (const auto& [name, set] : settings) {
        for (const std::string& text : unreadable) {
            // One capture per attempt, so that the count below refers to this text alone.
            LogCapture log;
            try {
                set(configurator_, text);
                ADD_FAILURE() << name << " took '" << text << "'";
            } catch (const std::invalid_argument& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find("'" + text + "' of " + name + " cannot be read"), std::string::npos) << what;
                // The complete exception text must also be logged as an error, and just once, so
                // one refused value does not fill the log with repeats.
                EXPECT_EQ(log.FindAll(what, kError).size(), 1u) << what;
            }
        }
    }
    // Nothing was stored: every getter still answers its default.
    EXPECT_EQ(configurator_.GetUpdaterListen(), (HostAddress{"127.0.0.1", 18019}));
    EXPECT_EQ(configurator_.GetUpdaterAgentListen(), (HostAddress{"0.0.0.0", 18018}));
    EXPECT_EQ(configurator_.GetDhtListen(), (HostAddress{"0.0.0.0", 6888}));
    EXPECT_EQ(configurator_.GetBrimelAddress(), (HostAddress{"127.0.0.1", 9999}));
    EXPECT_TRUE(configurator_.GetUpdaterAgents().empty());
}

TEST_F(ConfiguratorTest, BrimelAddressFromSettingsWithoutEnvironment) {
    ScopedEnv noAgentLocation("AGENT_LOCATION", std::nullopt);
    configurator_.SetBrimelAddress("10.9.9.9:1234");
    EXPECT_EQ(configurator_.GetBrimelAddress(), (HostAddress{"10.9.9.9", 1234}));
    // Without a port the default 9999 is used; the 1234 stored before must not remain.
    configurator_.SetBrimelAddress("10.9.9.9");
    EXPECT_EQ(configurator_.GetBrimelAddress(), (HostAddress{"10.9.9.9", 9999}));
}

// Runs in a fresh process: exits 0 when AGENT_LOCATION wins over the settings
// and a later change of the environment is not seen.
void CheckAgentLocationWinsAndIsReadOnce() {
    ::setenv("AGENT_LOCATION", "127.0.0.1:7777", 1);
    TestConfigurator configurator;
    // This stored address is the one that has to lose against the variable.
    configurator.SetBrimelAddress("10.0.0.5:1111");
    const HostAddress expected{"127.0.0.1", 7777};
    const bool first = configurator.GetBrimelAddress() == expected;
    ::unsetenv("AGENT_LOCATION");
    // The variable is gone by now, so the same answer can only come from the value kept at the
    // first read.
    const bool second = configurator.GetBrimelAddress() == expected;
    // The parent process sees nothing but the exit code, so both results are folded into it.
    std::exit(first && second ? 0 : 1);
}

// AGENT_LOCATION is read once per process, so this runs in a fresh process.
TEST(ConfiguratorDeathTest, AgentLocationWinsAndIsReadOnce) {
    // In the "threadsafe" style the child starts the test program anew instead of going on from a
    // fork, so it has not yet read AGENT_LOCATION.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckAgentLocationWinsAndIsReadOnce(), ::testing::ExitedWithCode(0), "");
}

// Runs in a fresh process (AGENT_LOCATION is read once per process): exits 0
// when an agent-core location "[::1]:9998" reads as ::1 port 9998, and one
// that cannot be read stops the start naming the variable and the value.
void CheckAgentLocationInIpv6(const char* location, bool readable) {
    ::setenv("AGENT_LOCATION", location, 1);
    // Stays false unless one of the two expected outcomes is reached, so a start that succeeds
    // when it should not also ends with exit code 1.
    bool passed = false;
    {
        // The inner block ends before std::exit, which does not run the destructors of local
        // objects; without it the temporary folder would stay behind.
        TempFolder dir;
        ScopedEnv home("BRIMEL_HOME", dir / "home");
        TestConfigurator configurator;
        try {
            configurator.Init(nullptr);
            passed = readable && configurator.GetBrimelAddress() == HostAddress{"::1", 9998};
        } catch (const std::invalid_argument& e) {
            // When the address comes from the environment, the message names the variable in the
            // place where it otherwise names the setting.
            passed = !readable && std::string(e.what()).find(std::string("'") + location +
                                                             "' of AGENT_LOCATION cannot be read") != std::string::npos;
        }
    }
    std::exit(passed ? 0 : 1);
}

TEST(ConfiguratorDeathTest, AgentLocationInIpv6IsReadOrStopsTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each statement starts its own process, so the two locations do not meet the value kept by
    // the other.
    EXPECT_EXIT(CheckAgentLocationInIpv6("[::1]:9998", true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(CheckAgentLocationInIpv6("::1:9998", false), ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------ logger

TEST_F(ConfiguratorTest, LoggerSettingsFromTheStore) {
    // LogPath stands at the top level while the remaining values lie below "Logger". The numbers
    // differ from one another so that a mix-up of two fields would show.
    WriteUserFile(
        "LogPath: /tmp/logs-here\n"
        "Logger:\n"
        "  RotationSize: 1000\n"
        "  MaxFiles: 3\n"
        "  MinFreeSpace: 5\n"
        "  MaxSize: 6\n"
        "  NamePattern: x_%N.log\n"
        "  GlobalLogLevel: info\n"
        "  ModuleLogLevels:\n"
        "    UpdaterBrain: trace\n"
        "    LocalAPI: error\n"
        "  LogOutputConfig:\n"
        "    - destination: console\n"
        "      format: json\n");
    configurator_.Init(nullptr);
    const LoggerSettings s = configurator_.GetLoggerSettings();
    EXPECT_EQ(s.logFolder, "/tmp/logs-here");
    EXPECT_EQ(s.rotationSize, 1000u);
    EXPECT_EQ(s.maxFiles, 3u);
    EXPECT_EQ(s.minFreeSpace, 5u);
    EXPECT_EQ(s.maxSize, 6u);
    EXPECT_EQ(s.fileNamePattern, "x_%N.log");
    EXPECT_EQ(s.globalLogLevel, Severity::info);
    EXPECT_EQ(s.moduleLogLevels,
              (std::map<std::string, Severity>{{"UpdaterBrain", Severity::trace}, {"LocalAPI", Severity::error}}));
    using D = LoggerSettings::LogDestination;
    using F = LoggerSettings::LogOutputFormat;
    // The file asks for the console only, yet the file destination with plain text is there too:
    // configured outputs are added to that default.
    EXPECT_EQ(s.outputDestinations, (std::map<D, F>{{D::console, F::json}, {D::file, F::txt}}));
}

TEST_F(ConfiguratorTest, LoggerOutputFileJsonReplacesTheDefault) {
    WriteUserFile("Logger:\n  LogOutputConfig:\n    - destination: file\n      format: json\n");
    configurator_.Init(nullptr);
    using D = LoggerSettings::LogDestination;
    using F = LoggerSettings::LogOutputFormat;
    // The outputs are keyed by destination, so an entry for "file" takes the place of the default
    // instead of adding a second one.
    EXPECT_EQ(configurator_.GetLoggerSettings().outputDestinations, (std::map<D, F>{{D::file, F::json}}));
}

TEST_F(ConfiguratorTest, InvalidLoggerSettingsThrow) {
    // The flag picks the exception type. An unknown name gives invalid_argument, a missing
    // "format" gives out_of_range; neither type derives from the other, so one check could not
    // cover both.
    struct Case {
        std::string yaml;
        bool outOfRange;
    };
    const Case cases[] = {
        {"Logger:\n  GlobalLogLevel: Debug\n", false},
        {"Logger:\n  ModuleLogLevels:\n    X: warn\n", false},
        {"Logger:\n  LogOutputConfig:\n    - destination: syslog\n      format: txt\n", false},
        {"Logger:\n  LogOutputConfig:\n    - destination: file\n", true},
    };
    for (const auto& c : cases) {
        TestConfigurator configurator;
        WriteUserFile(c.yaml);
        // Init accepts these files. The names are converted when the logger settings are asked
        // for, and that is where the exception comes from.
        configurator.Init(nullptr);
        if (c.outOfRange)
            EXPECT_THROW(configurator.GetLoggerSettings(), std::out_of_range) << c.yaml;
        else
            EXPECT_THROW(configurator.GetLoggerSettings(), std::invalid_argument) << c.yaml;
    }
}

// ------------------------------------------------------------- auth token

TEST_F(ConfiguratorTest, AuthTokenIsNeverLoggedOrSaved) {
    // Capturing starts before Init so that the lines of the whole start are searched as well.
    LogCapture log;
    configurator_.Init(nullptr);
    // Before a token is set, the getter answers with some non-empty text.
    const std::string placeholder = configurator_.GetAuthToken();
    EXPECT_FALSE(placeholder.empty());
    configurator_.SetAuthToken("eyJsecret-token-value");
    EXPECT_EQ(configurator_.GetAuthToken(), "eyJsecret-token-value");
    configurator_.UserSettingsApplied();
    // Looks for a part of the token, so that a shortened or embedded copy in the saved file would
    // also be found.
    EXPECT_EQ(ReadFile(GlobalFile()).find("secret-token"), std::string::npos);
    // The two negations cancel out: this passes when no captured line contains the token.
    EXPECT_FALSE(!log.FindAll("secret-token").empty());
}

// ---------------------------------------------------------------- folders

TEST(UnitFoldersTest, FollowTheAgentHome) {
    // An absent home means that the variable is unset, which is a different case from a variable
    // set to an empty text.
    struct Case {
        std::optional<std::string> home;
        std::string config;
        std::string working;
    };
    // Unset leads to the fixed installation folder, empty to paths relative to the current folder,
    // and a slash at the end of the home is not doubled.
    const Case cases[] = {
        {std::nullopt, "/Library/Application Support/Korvane/Agent/etc",
         "/Library/Application Support/Korvane/Agent/var/qsm-downloader"},
        {"", "etc", "var/qsm-downloader"},
        {"/opt/agent/", "/opt/agent/etc", "/opt/agent/var/qsm-downloader"},
    };
    for (const auto& c : cases) {
        // The variable changes with each round and the answers follow, so these functions read the
        // environment on each call, unlike the lookup of AGENT_LOCATION.
        ScopedEnv home("BRIMEL_HOME", c.home);
        EXPECT_EQ(Korvane::Bax::GetUnitConfigFolder(), c.config) << c.home.value_or("(unset)");
        EXPECT_EQ(Korvane::Bax::GetUnitWorkingFolder(), c.working) << c.home.value_or("(unset)");
    }
}

TEST_F(ConfiguratorTest, ServiceModeFoldersLieBelowTheAgentHome) {
    configurator_.Init(nullptr);
    EXPECT_EQ(configurator_.GetConfigSettings(), (Types::PathSettigs{ConfigFolder(), 0}));
    EXPECT_EQ(configurator_.GetWorkingSettings(), (Types::PathSettigs{WorkingFolder(), 0}));
    const std::string cache = (fs::path(WorkingFolder()) / "Cache").string();
    EXPECT_EQ(configurator_.GetCacheSettings(), (Types::PathSettigs{cache, 0}));
    // Init has to create these folders itself: the fixture only sets the path of the home and does
    // not make it.
    for (const std::string& folder : {ConfigFolder(), WorkingFolder(), cache})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    configurator_.UserSettingsApplied();
    EXPECT_TRUE(fs::is_regular_file(GlobalFile()));
}

TEST_F(ConfiguratorTest, StartRemovesTemporaryFilesLeftByAnInterruptedSave) {
    fs::create_directories(WorkingFolder());
    const std::string global = GlobalFile();
    // What a save killed before its rename leaves, and names that only look alike.
    const std::vector<std::string> leftovers = {global + ".Ab3xZ9", global + ".000000"};
    // Each of these misses the pattern in one way: three, five or seven characters after the dot,
    // a hyphen among the six, or another file name in front.
    const std::vector<std::string> kept = {global + ".bak", global + ".Ab3xZ", global + ".Ab3xZ9x", global + ".Ab-xZ9",
                                           (fs::path(WorkingFolder()) / "other.json.Ab3xZ9").string()};
    for (const std::string& file : leftovers) WriteFile(file, "{\"partial");
    for (const std::string& file : kept) WriteFile(file, "keep me");
    fs::create_directories(global + ".dir123");  // a folder of that name is not ours
    LogCapture log;
    configurator_.Init(nullptr);
    for (const std::string& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    for (const std::string& file : kept) EXPECT_EQ(ReadFile(file), "keep me") << file;
    EXPECT_TRUE(fs::is_directory(global + ".dir123"));
    // Two removals are logged, which shows that the folder with a matching name is passed over
    // without such a line.
    EXPECT_EQ(log.FindAll("Removed leftover temporary file").size(), leftovers.size());
}

TEST_F(ConfiguratorTest, StandAloneModeUsesTheCurrentFolder) {
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    const fs::path previous = fs::current_path();
    const fs::path here = fs::path(dir_.Path()) / "standalone";
    fs::create_directories(here);
    fs::current_path(here);
    configurator_.SetStandAloneMode();
    configurator_.Init(nullptr);
    // Put back before the checks on purpose: the paths must have been fixed during Init and must
    // not follow the current folder later.
    fs::current_path(previous);

    EXPECT_EQ(configurator_.GetConfigSettings().path, here.string());
    EXPECT_EQ(configurator_.GetWorkingSettings().path, here.string());
    // In this mode the cache shares the folder itself; no "Cache" folder is placed below it.
    EXPECT_EQ(configurator_.GetCacheSettings().path, here.string());
    EXPECT_TRUE(fs::is_directory(ConfigFolder()));  // the unit config folder is created anyway
    configurator_.UserSettingsApplied();
    EXPECT_TRUE(fs::is_regular_file(here / "qsm-downloader.json"));
}

TEST_F(ConfiguratorTest, CommandLineWorkingFolderProtectsTheCacheFromCachePath) {
    const std::string working = dir_ / "w";
    const std::string configured = dir_ / "configured-cache";
    WriteUserFile("CachePath: " + configured + "\n");
    // Must come before Init, which derives the cache folder from it. The folder is created by this
    // call already.
    configurator_.SetWorkingPath({working, 2});
    EXPECT_TRUE(fs::is_directory(working));
    configurator_.Init(nullptr);
    ASSERT_TRUE(Initialize());
    // The cache stays below the given working folder although Initialize has seen CachePath, and
    // the number passed with the path is handed on to the cache settings.
    EXPECT_EQ(configurator_.GetCacheSettings(), (Types::PathSettigs{(fs::path(working) / "Cache").string(), 2}));
    EXPECT_FALSE(fs::exists(configured));
    configurator_.UserSettingsApplied();
    // The save follows the working folder too, so the file does not land below the agent home.
    EXPECT_TRUE(fs::is_regular_file(fs::path(working) / "qsm-downloader.json"));
}

TEST_F(ConfiguratorTest, CachePathFromSettingsMovesTheCache) {
    const std::string configured = dir_ / "configured-cache";
    WriteUserFile("CachePath: " + configured + "\n");
    configurator_.Init(nullptr);
    // Init only loads the files. Both the flag and the move to the configured cache folder come
    // with Initialize.
    EXPECT_FALSE(configurator_.IsDumpLoaded());
    ASSERT_TRUE(Initialize());
    EXPECT_TRUE(configurator_.IsDumpLoaded());
    EXPECT_EQ(configurator_.GetCacheSettings(), (Types::PathSettigs{configured, 0}));
    EXPECT_TRUE(fs::is_directory(configured));
}

TEST_F(ConfiguratorTest, WithoutCachePathInitializeKeepsTheCache) {
    configurator_.Init(nullptr);
    const Types::PathSettigs before = configurator_.GetCacheSettings();
    ASSERT_TRUE(Initialize());
    // Without a CachePath in the files, Initialize has nothing to apply and must leave the default
    // set by Init alone.
    EXPECT_EQ(configurator_.GetCacheSettings(), before);
}

TEST_F(ConfiguratorTest, DefaultCacheFolderReplacesARegularFile) {
    fs::create_directories(WorkingFolder());
    const std::string cache = (fs::path(WorkingFolder()) / "Cache").string();
    // A regular file sits where Init wants to create the default cache folder. Inside its own
    // working folder the configurator removes it and goes on with a warning.
    WriteFile(cache, "not a folder");
    LogCapture log;
    configurator_.Init(nullptr);
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_EQ(log.FindAll("exists but it is not directory. File type code: 2. Removing this path.", kWarning).size(),
              1u);
}

TEST_F(ConfiguratorTest, ConfiguredCachePathNeverDeletesAFile) {
    const std::string precious = dir_ / "precious.dat";
    WriteFile(precious, "keep me");
    WriteUserFile("CachePath: " + precious + "\n");
    configurator_.Init(nullptr);
    // Remembered after Init, when the cache still has its default path, so the checks can tell
    // that the refused path was not taken over in part.
    const Types::PathSettigs before = configurator_.GetCacheSettings();

    LogCapture log;
    // A configured path that names a file is no reason to fail: the error is logged, the file is
    // kept and the default cache stays in use.
    EXPECT_TRUE(Initialize());
    EXPECT_TRUE(configurator_.IsDumpLoaded());
    EXPECT_EQ(configurator_.GetCacheSettings(), before);
    EXPECT_EQ(ReadFile(precious), "keep me");
    EXPECT_EQ(log.FindAll("exists but it is not directory. File type code: 2", kError).size(), 1u);

    // The settings route's call is refused with the file-system error.
    EXPECT_THROW(configurator_.SetCachePath({precious, 0}), boost::filesystem::filesystem_error);
    EXPECT_EQ(configurator_.GetCacheSettings(), before);
    EXPECT_EQ(ReadFile(precious), "keep me");
}

TEST_F(ConfiguratorTest, CachePathThatCannotBeCreatedFailsInitialize) {
    const std::string file = dir_ / "file";
    WriteFile(file, "x");
    // A folder cannot be created below a regular file. Unlike a path that is itself a file, this
    // makes Initialize return false and leaves the dump marked as not loaded.
    WriteUserFile("CachePath: " + file + "/sub\n");
    configurator_.Init(nullptr);
    LogCapture log;
    EXPECT_FALSE(Initialize());
    EXPECT_FALSE(configurator_.IsDumpLoaded());
    EXPECT_EQ(log.FindAll("failed to initialize: ", kError).size(), 1u);
}

TEST_F(ConfiguratorTest, UnresolvableHostStillInitializes) {
    configurator_.Init(nullptr);
    // Set after Init because the lookup under test is the one made by Initialize.
    configurator_.failResolve = true;
    LogCapture log;
    EXPECT_TRUE(Initialize());
    EXPECT_EQ(log.FindAll("failed to get network interfaces: resolver says no", kError).size(), 1u);
}

// ------------------------------------------------------- settings files

TEST_F(ConfiguratorTest, NoSettingsFilesLeaveOnlyTheCachePath) {
    LogCapture log;
    configurator_.Init(nullptr);
    EXPECT_EQ(log.FindAll("Config priority is not set. Using global config as primary.", kWarning).size(), 1u);
    // Only two settings files exist by name, yet three reads fail, so a missing file is tried more
    // than once during Init.
    EXPECT_EQ(log.FindAll("Parsing user config failed:", kWarning).size(), 3u);
    configurator_.UserSettingsApplied();
    const auto json = nlohmann::json::parse(ReadFile(GlobalFile()));
    // The defaults are not written into the store, so they do not appear in the saved file. The
    // cache path does, because Init stores the folder it chose.
    EXPECT_EQ(json, (nlohmann::json{{"CachePath", (fs::path(WorkingFolder()) / "Cache").string()}}));
}

TEST_F(ConfiguratorTest, PriorityDecidesWhichFileWins) {
    struct Case {
        std::string priorityLine;
        unsigned int expectedTTL;
        Types::ConfigPriority expectedPriority;
    };
    // The user file says 1 and the global file 2, so the value read tells which was applied last.
    // Without a priority line the global file wins.
    const Case cases[] = {
        {"ConfigPriority: user\n", 1, Types::ConfigPriority::User},
        {"ConfigPriority: global\n", 2, Types::ConfigPriority::Global},
        {"", 2, Types::ConfigPriority::Global},
    };
    for (const auto& c : cases) {
        TestConfigurator configurator;
        WriteUserFile(c.priorityLine + "CacheTTL: 1\n");
        WriteGlobalFile(R"({"CacheTTL": 2})");
        configurator.Init(nullptr);
        EXPECT_EQ(configurator.GetCacheTTL(), c.expectedTTL) << c.priorityLine;
        EXPECT_EQ(configurator.GetConfigPriority(), c.expectedPriority) << c.priorityLine;
    }
}

TEST_F(ConfiguratorTest, UnknownPriorityIsWarnedAndGlobalOrderUsed) {
    WriteUserFile("ConfigPriority: both\nCacheTTL: 1\n");
    WriteGlobalFile(R"({"CacheTTL": 2})");
    LogCapture log;
    // An unknown priority is logged and the start goes on, since there is a usable order to fall
    // back to.
    configurator_.Init(nullptr);
    EXPECT_EQ(log.FindAll("Can't read config priority: unknown config priority: both. Using global config as primary.",
                          kWarning)
                  .size(),
              1u);
    EXPECT_EQ(configurator_.GetCacheTTL(), 2u);
    // The unknown text is still in the store, so asking for the priority later throws even though
    // loading got by without it.
    EXPECT_THROW(configurator_.GetConfigPriority(), std::runtime_error);
}

TEST_F(ConfiguratorTest, PriorityComesFromTheUserFileOnly) {
    WriteUserFile("CacheTTL: 1\n");
    // The global file asks for the user file to win, but by the time it is read the order has been
    // decided.
    WriteGlobalFile(R"({"CacheTTL": 2, "ConfigPriority": "user"})");
    configurator_.Init(nullptr);
    EXPECT_EQ(configurator_.GetCacheTTL(), 2u);  // loaded in global order
    // The getter reads the merged store, so it can name a different priority from the one the
    // files were loaded with.
    EXPECT_EQ(configurator_.GetConfigPriority(), Types::ConfigPriority::User);
}

TEST_F(ConfiguratorTest, GlobalNullDeletesAKeyOfTheUserFile) {
    WriteUserFile("DhtBootstrap: h:1\n");
    // The global file is merged after the user file, and null in a merge removes the key. The
    // getter is then back at its default, an empty text.
    WriteGlobalFile(R"({"DhtBootstrap": null})");
    configurator_.Init(nullptr);
    EXPECT_EQ(configurator_.GetDhtBootstrap(), "");
}

TEST_F(ConfiguratorTest, YamlTopLevelOrderAndDottedKeysThroughInit) {
    // The addresses need no quotes: a colon starts a mapping only when a blank or the end of the
    // line follows it.
    WriteUserFile("brimel.http: 10.1.1.1:1\nUpdaterListen: 127.0.0.1:5555\nUpdaterAgents:\n  - a:1\n  - b\n");
    configurator_.Init(nullptr);
    EXPECT_EQ(configurator_.GetUpdaterListen(), (HostAddress{"127.0.0.1", 5555}));
    // The entry "b" has no port and gets 18018, just as an address passed to the setter does.
    EXPECT_EQ(configurator_.GetUpdaterAgents(), (std::vector<HostAddress>{{"a", 1}, {"b", 18018}}));
}

TEST_F(ConfiguratorTest, Ipv6AddressesInTheSettingsFilesAreRead) {
    ScopedEnv noAgentLocation("AGENT_LOCATION", std::nullopt);
    // Here quotes are needed, because a value that begins with "[" would open a YAML list.
    WriteUserFile(
        "UpdaterAgentListen: \"[::]:18018\"\nDhtListen: \"[::]:6888\"\nbrimel.http: \"[::1]:9998\"\n"
        "UpdaterAgents:\n  - \"[2001:db8:7::1]:18018\"\n");
    // One address comes from the JSON file, so both formats are covered by a single start.
    WriteGlobalFile(R"({"UpdaterListen":"[::1]:18019"})");
    configurator_.Init(nullptr);
    EXPECT_EQ(configurator_.GetUpdaterAgentListen(), (HostAddress{"::", 18018}));
    EXPECT_EQ(configurator_.GetDhtListen(), (HostAddress{"::", 6888}));
    EXPECT_EQ(configurator_.GetBrimelAddress(), (HostAddress{"::1", 9998}));
    EXPECT_EQ(configurator_.GetUpdaterListen(), (HostAddress{"::1", 18019}));
    EXPECT_EQ(configurator_.GetUpdaterAgents(), (std::vector<HostAddress>{{"2001:db8:7::1", 18018}}));
}

TEST_F(ConfiguratorTest, AnAddressInTheSettingsFilesThatCannotBeReadStopsTheStart) {
    ScopedEnv noAgentLocation("AGENT_LOCATION", std::nullopt);
    // Each file goes with the part of the message that names the value and its setting. In the
    // last one only the second agent is bad, and the message must quote that entry and not the
    // list.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"UpdaterAgentListen: \"::1:18018\"\n", "'::1:18018' of UpdaterAgentListen"},
        {"DhtListen: \"[::]:99999\"\n", "'[::]:99999' of DhtListen"},
        {"UpdaterListen: \":18019\"\n", "':18019' of UpdaterListen"},
        {"brimel.http: \"[::1\"\n", "'[::1' of brimel.http"},
        {"UpdaterAgents:\n  - a:1\n  - \"2001:db8:7::1\"\n", "'2001:db8:7::1' of UpdaterAgents"},
    };
    for (const auto& [yaml, named] : cases) {
        WriteUserFile(yaml);
        TestConfigurator configurator;
        LogCapture log;
        try {
            // Init checks the addresses itself, so a bad one ends the start here and does not wait
            // for the first getter.
            configurator.Init(nullptr);
            ADD_FAILURE() << yaml << " started";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(named + " cannot be read"), std::string::npos) << e.what();
        }
        EXPECT_EQ(log.FindAll(named + " cannot be read", kError).size(), 1u) << yaml;
    }
}

// A settings file cut short (half written, disk full) must not start the
// updater on defaults.
TEST_F(ConfiguratorTest, CutUserFileFailsStartUpNamingTheFile) {
    // Both texts end inside an open quote. The first also has a complete UpdaterMode line, which
    // must not be enough for a start.
    for (const std::string cut : {"UpdaterMode: UpdaterAgent\nUpdaterListen: \"127.0.0.1:55",
                                  "UpdateIndexes: [\"http://127.0.0.1/a.json\", \"http://12"}) {
        WriteUserFile(cut);
        TestConfigurator configurator;
        // Remains empty when nothing is thrown, and then the comparison below fails as well.
        std::string failure;
        try {
            configurator.Init(nullptr);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        // The message must begin with this text, so it names the file first and then passes on
        // where the YAML parser stopped.
        EXPECT_EQ(failure.rfind("User config " + UserFile() + " is malformed: yaml-cpp: error at line ", 0), 0u)
            << cut << ": " << failure;
    }
}

TEST_F(ConfiguratorTest, WorkingFolderLockKeepsASecondOneOutUntilReleased) {
    fs::create_directories(WorkingFolder());
    const std::string lockFile = (fs::path(WorkingFolder()) / "qsm-downloader.lock").string();
    WriteFile(lockFile, "someone's content");  // never truncated
    {
        TestConfigurator first;
        // The lock is taken only on request, and the request has to come before Init, which is
        // where the folder is locked.
        first.RequireWorkingFolderLock();
        first.Init(nullptr);
        TestConfigurator second;
        second.RequireWorkingFolderLock();
        // A type of its own lets the caller tell a folder in use from other reasons for a failed
        // start.
        EXPECT_THROW(second.Init(nullptr), WorkingFolderInUse);
        TestConfigurator unlocked;  // not asked to lock: tests run several in one process
        EXPECT_NO_THROW(unlocked.Init(nullptr));
    }
    // The first configurator ended with the block above and gave up its lock, so the same folder
    // can be taken again although the lock file still exists.
    TestConfigurator after;
    after.RequireWorkingFolderLock();
    EXPECT_NO_THROW(after.Init(nullptr));
    EXPECT_EQ(ReadFile(lockFile), "someone's content");
}

TEST_F(ConfiguratorTest, WorkingFolderLockIsNeverTakenThroughALink) {
    fs::create_directories(WorkingFolder());
    const fs::path elsewhere = fs::path(dir_.Path()) / "elsewhere";
    WriteFile(elsewhere.string(), "keep");
    // The lock file's name is a link to a file outside the folder. Following it would lock, and
    // perhaps change, a file that has nothing to do with the updater.
    fs::create_symlink(elsewhere, fs::path(WorkingFolder()) / "qsm-downloader.lock");
    TestConfigurator configurator;
    configurator.RequireWorkingFolderLock();
    EXPECT_THROW(configurator.Init(nullptr), std::runtime_error);
    EXPECT_EQ(ReadFile(elsewhere.string()), "keep");
}

TEST_F(ConfiguratorTest, NullListElementInUserFileFailsStartUp) {
    // A dash with nothing after it is a null element, which the YAML reader refuses. The valid
    // entry before it does not save the start.
    WriteUserFile("UpdaterAgents:\n  - a:1\n  -\n");
    LogCapture log;
    EXPECT_THROW(configurator_.Init(nullptr), std::exception);
    EXPECT_FALSE(log.FindAll("is malformed", kError).empty());
}

// ------------------------------------------------------------------ saving

TEST_F(ConfiguratorTest, SavedFileIsThePropertyTreeJsonOfTheWholeStore) {
    WriteUserFile("CacheTTL: 4\n");
    configurator_.Init(nullptr);
    configurator_.SetConfigPriority(Types::ConfigPriority::User);
    configurator_.SetUpdaterAgents({"10.0.0.1:9000"});
    configurator_.UserSettingsApplied();
    // The raw text is kept beside the parsed form, because indentation, escaping and the final
    // line break are lost in parsing.
    const std::string text = ReadFile(GlobalFile());
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json.at("ConfigPriority"), "user");
    // CacheTTL was not changed after loading, so its presence shows that a save writes the whole
    // store and not just the values set since.
    EXPECT_EQ(json.at("CacheTTL"), "4");
    EXPECT_EQ(json.at("UpdaterAgents"), (nlohmann::json{"10.0.0.1:9000"}));
    EXPECT_EQ(text.substr(0, 6), "{\n    ");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\\/"), std::string::npos);  // solidus escaped in the cache path
    // Nothing but the settings file is left in the working folder's top level.
    for (const auto& entry : fs::directory_iterator(WorkingFolder())) {
        const std::string name = entry.path().filename().string();
        // A temporary file left over from the save would turn up here under another name.
        EXPECT_TRUE(name == "qsm-downloader.json" || name == "Cache") << name;
    }
}

TEST_F(ConfiguratorTest, SaveIntoARemovedFolderIsLoggedNotThrown) {
    configurator_.Init(nullptr);
    // Removed after Init has created it. Saving does not create the folder again, so no temporary
    // file can be made in it.
    fs::remove_all(WorkingFolder());
    LogCapture log;
    configurator_.UserSettingsApplied();
    EXPECT_FALSE(fs::exists(GlobalFile()));
    // The attempt is announced before it fails, and the error follows in a line of its own.
    EXPECT_EQ(log.FindAll("Save config: ", kInfo).size(), 1u);
    EXPECT_FALSE(log.FindAll("cannot create a temporary file", kError).empty());
}

TEST_F(ConfiguratorTest, SaveBeforeInitWritesNothing) {
    LogCapture log;
    // Init has not run, so there is no working folder to save into; the call must log this and
    // return.
    configurator_.UserSettingsApplied();
    EXPECT_FALSE(fs::exists(GlobalFile()));
    EXPECT_FALSE(log.FindAll("nothing saved", kError).empty());
}

// ------------------------------------------------------------ concurrency

TEST_F(ConfiguratorTest, ConcurrentSettersAndGettersSeeWholeValues) {
    configurator_.Init(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) {
                // The threads store different lists of the same length. Whichever list is read
                // back, it must have two entries; any other size would mean a half-written list
                // was seen.
                configurator_.SetUpdaterAgents({"10.0.0." + std::to_string(t) + ":1", "h:2"});
                const auto agents = configurator_.GetUpdaterAgents();
                // Inside the lambda a failed ASSERT ends only this thread's loop; the test goes on
                // and still joins the threads.
                ASSERT_EQ(agents.size(), 2u);
                configurator_.SetCacheTTL(static_cast<unsigned int>(i));
                // The results of these getters are not used. They are called so that reads run
                // while other threads write.
                configurator_.GetEffectiveUpdaterMode();
                configurator_.SetAuthToken("t" + std::to_string(i));
                configurator_.GetAuthToken();
                // This holds for i = 0, 50, 100 and 150, so four threads make 16 saves that may
                // overlap.
                if (i % 50 == 0) configurator_.UserSettingsApplied();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Parsing succeeds only if the file on disk is complete, so overlapping saves must not have
    // mixed their output.
    const auto json = nlohmann::json::parse(ReadFile(GlobalFile()));
    EXPECT_EQ(json.at("UpdaterAgents").size(), 2u);
}

// GetCacheSize reads a copy of the value that each change publishes: a value
// stored on one thread is the next answer on another, and every way the
// store changes (a setter, a reload from the files, a key written as text)
// is seen.
TEST_F(ConfiguratorTest, CacheSizeFollowsEveryChangeOnEveryThread) {
    // Reads on a new thread and waits for it. The join makes the result visible here, and a new
    // thread cannot have an older value of its own.
    auto readElsewhere = [this] {
        unsigned long long read = 0;
        std::thread([&] { read = configurator_.GetCacheSize(); }).join();
        return read;
    };
    WriteUserFile("CacheSize: 5000\n");
    configurator_.Init(nullptr);
    EXPECT_EQ(readElsewhere(), 5000ull);

    // The opposite direction: stored on another thread, read on this one.
    std::thread([this] { configurator_.SetCacheSize(1234); }).join();
    EXPECT_EQ(configurator_.GetCacheSize(), 1234ull);
    configurator_.SetCacheSize(99);
    EXPECT_EQ(readElsewhere(), 99ull);

    // The number is written as text in the file. The global file wins over the 5000 of the user
    // file and over the 99 set in memory.
    WriteGlobalFile(R"({"CacheSize": "777"})");
    configurator_.LoadConfigs(nullptr);
    EXPECT_EQ(readElsewhere(), 777ull);
    WriteGlobalFile(R"({"CacheSize": "lots"})");
    configurator_.LoadConfigs(nullptr);
    // The text cannot be converted, so the answer is the default and not the 777 published before.
    EXPECT_EQ(readElsewhere(), 209715200ull);
    WriteGlobalFile(R"({"CacheSize": null})");  // deletes the key, the user file's too
    configurator_.LoadConfigs(nullptr);
    // The user file still says 5000, so the default shows that the null removed that value too.
    EXPECT_EQ(readElsewhere(), 209715200ull);

    // A setter running while other threads read: each read is an old or the
    // new value, and once the setter has returned only the new one.
    std::atomic<bool> stop{false};
    std::atomic<bool> torn{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const unsigned long long read = configurator_.GetCacheSize();
                // The values allowed are the default, present before the first store, and i * 1000
                // + 1, which leaves 1 when divided by 1000. The default leaves 200 and therefore
                // needs its own test.
                if (read != 209715200ull && read % 1000 != 1) torn = true;
            }
        });
    }
    for (unsigned long long i = 1; i <= 200; ++i) {
        configurator_.SetCacheSize(i * 1000 + 1);
        // The setter has returned, so a thread started now must see the new value, from 1001 up to
        // 200001. EXPECT is used because leaving the test here would destroy threads that are
        // still running and end the program.
        EXPECT_EQ(readElsewhere(), i * 1000 + 1);
    }
    stop = true;
    // The readers use local variables by reference, so they must have finished before the test
    // returns, and before the final look at torn.
    for (auto& reader : readers) reader.join();
    EXPECT_FALSE(torn);
}

}  // namespace
