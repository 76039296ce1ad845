// The session builder: the two mode profiles as the session reports them,
// the DHT bootstrap list, the listen address, the folders and the session.

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "BTTestSupport.h"
#include "modules/BTEngine/impl/BTEngineSessionBuilderImpl.h"

namespace {

using namespace BTTest;
namespace lt = libtorrent;
using Value = std::variant<int, bool, std::string>;

// Finds the setting's index by its libtorrent name and picks the getter from the type bits that
// libtorrent keeps in every index. Strings take the default branch, the only type left once int
// and bool are handled. The expectation on the index is not fatal: an unknown name gives a
// negative index and is reported by name, and the caller goes on to its next setting.
Value ReadSetting(const lt::settings_pack& pack, const std::string& name) {
    const int index = lt::setting_by_name(name);
    EXPECT_GE(index, 0) << name;
    switch (index & lt::settings_pack::type_mask) {
        case lt::settings_pack::int_type_base: return pack.get_int(index);
        case lt::settings_pack::bool_type_base: return pack.get_bool(index);
        default: return pack.get_str(index);
    }
}

// Text form for comparison, so a mismatch prints readable values. The forms also keep types apart:
// int 1 gives 1, bool true gives true and the string "1" keeps its quotes, so a table entry of the
// wrong type does not match by accident.
std::string Show(const Value& v) {
    if (auto* i = std::get_if<int>(&v)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    return "\"" + std::get<std::string>(v) + "\"";
}

// Checks just the settings named in the table; others in the pack may hold anything. As EXPECT_EQ
// does not stop the test, one run lists every setting that differs.
void ExpectSettings(const lt::settings_pack& actual, const std::map<std::string, Value>& expected) {
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(Show(ReadSetting(actual, name)), Show(value)) << name;
    }
}

// What every session gets whatever the mode (besides the profile).
std::map<std::string, Value> CommonSettings(std::uint16_t port) {
    // The string values are spelled as std::string because a bare literal can convert to the bool
    // alternative of the variant under the older conversion rules. The alert mask does not fit a
    // signed int, so it is cast the way the pack holds it: 0xFFED1B7F reads back as -1238145. The
    // bootstrap list is empty because the fixture sets neither a list nor agents.
    return {
        {"out_enc_policy", 0},
        {"in_enc_policy", 0},
        {"allowed_enc_level", 2},
        {"prefer_rc4", true},
        {"outgoing_interfaces", std::string()},
        {"listen_interfaces", "127.0.0.1:" + std::to_string(port)},
        {"user_agent", std::string("KU/1.2.2.0")},
        {"alert_mask", static_cast<int>(0xFFED1B7Fu)},
        {"dht_bootstrap_nodes", std::string()},
        {"peer_timeout", 10},
        {"choking_algorithm", 2},
        {"mixed_mode_algorithm", 0},
    };
}

// Keys are libtorrent's own setting names, resolved at run time by ReadSetting, so a misspelled
// one fails the test, not the build. The type of each value must match the setting's type, since
// Show writes int, bool and string differently.
const std::map<std::string, Value> kUpdaterProfile = {
    {"enable_natpmp", false},
    {"enable_upnp", false},
    {"enable_dht", true},
    {"strict_end_game_mode", false},
    {"smooth_connects", false},
    {"upload_rate_limit", 20971520},
    {"download_rate_limit", 20971520},
    {"connection_speed", 200},
    {"min_reconnect_time", 10},
    {"peer_connect_timeout", 10},
    {"request_timeout", 10},
    {"inactivity_timeout", 20},
    {"max_allowed_in_request_queue", 5000},
    {"max_failcount", 2},
    {"max_queued_disk_bytes", 1048576},
    {"handshake_timeout", 6},
    {"send_buffer_low_watermark", 102400},
    {"send_buffer_watermark", 1024000},
    {"send_buffer_watermark_factor", 150},
    {"dht_announce_interval", 60},
    {"tick_interval", 150},
    {"connections_limit", 2000},
    {"predictive_piece_announce", 10},
    {"aio_threads", 5},
    {"unchoke_slots_limit", 30},
    {"seed_choking_algorithm", 1},
};
// Each entry is the middle of a log record, the name followed by the value in brackets.
// "cache_size (2048)" is looked up as "setting cache_size (2048) is ignored: libtorrent 2.0 no
// longer has it", so a changed value shows here although no session setting carries it.
const std::vector<std::string> kUpdaterRemoved = {
    "use_read_cache (1)",
    "low_prio_disk (0)",
    "coalesce_reads (1)",
    "coalesce_writes (1)",
    "local_download_rate_limit (20971520)",
    "local_upload_rate_limit (20971520)",
    "active_loaded_limit (20)",
    "cache_size (2048)",
    "network_threads (5)",
};

// The port mapping and DHT switches of the Updater table have no entry here; ProfileTest checks on
// the pack that this mode leaves them unset.
const std::map<std::string, Value> kUpdaterAgentProfile = {
    {"max_out_request_queue", 1500},
    {"max_allowed_in_request_queue", 2000},
    {"alert_queue_size", 10000},
    {"file_pool_size", 100},
    {"no_atime_storage", true},
    {"allow_multiple_connections_per_ip", true},
    {"connection_speed", 500},
    {"connections_limit", 8000},
    {"listen_queue_size", 3000},
    {"unchoke_slots_limit", 2000},
    {"dht_upload_rate_limit", 20000},
    {"allowed_fast_set_size", 0},
    {"suggest_mode", 1},
    {"close_redundant_connections", true},
    {"max_rejects", 10},
    {"recv_socket_buffer_size", 1048576},
    {"send_socket_buffer_size", 1048576},
    {"request_timeout", 10},
    {"inactivity_timeout", 20},
    {"active_limit", 2000},
    {"active_tracker_limit", 2000},
    {"active_dht_limit", 600},
    {"active_seeds", 2000},
    {"send_buffer_watermark", 3145728},
    {"send_buffer_watermark_factor", 150},
    {"send_buffer_low_watermark", 1048576},
    {"max_failcount", 1},
    {"aio_threads", 8},
    {"checking_mem_usage", 320},
};
// Some names appear in both lists with other values, such as cache_size with 65536 here and 2048
// for Updater, so these records also tell which profile was applied.
const std::vector<std::string> kUpdaterAgentRemoved = {
    "cache_size (65536)",          "use_read_cache (1)",  "cache_buffer_chunk_size (0)", "read_cache_line_size (32)",
    "write_cache_line_size (256)", "low_prio_disk (0)",   "cache_expiry (30)",           "coalesce_reads (0)",
    "coalesce_writes (0)",         "network_threads (0)", "use_disk_cache_pool (1)",
};

// Gives each test a fresh configuration with its own folders and port. Tests change the
// configuration first and construct the builder afterwards, because the constructor already reads
// it, writes the profile and logs.
class SessionBuilderTest : public ::testing::Test {
protected:
    // The port is picked at run time, so expected values must take it from the configuration and
    // not from a constant. Both folders exist from the start; tests about a missing folder point
    // the configuration elsewhere.
    SessionBuilderTest() {
        config.SetDhtListenAddress({"127.0.0.1", FreeLoopbackPort()});
        config.SetCacheFolder(dir / "cache");
        config.SetWorkingFolder(dir / "work");
        boost::filesystem::create_directory(config.CacheFolder());
        boost::filesystem::create_directory(config.WorkingFolder());
    }

    // Keeps a session's traffic on this machine: no port mapping, no local
    // service discovery multicast.
    static void StayOnLoopback(BTEngineSessionBuilderImpl& builder) {
        // Call it after the builder is constructed, so that it overrides the profile, and before
        // GetSession, so that the session starts with it. DHT is left alone because the Updater
        // profile test expects it on; tests that don't need it switch it off themselves.
        builder.SetBool(ENABLE_UPNP, false);
        builder.SetBool(ENABLE_NATPMP, false);
        builder.SetBool(ENABLE_LSD, false);
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    TempFolder dir;
    FakeConfigurator config;
    // In place before a test body constructs its builder, so records written by the builder's
    // constructor can be checked too.
    LogCapture log;
};

// Checks the type and the exact text of the exception. FAIL leaves the test if construction
// succeeds, and an exception of another type is not caught here, so gtest reports it as a failure.
TEST_F(SessionBuilderTest, NullConfiguratorIsRefused) {
    try {
        BTEngineSessionBuilderImpl builder(nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Empty Configurator passed!");
    }
}

// The tables are pointed at, not copied or owned; they are namespace-level constants and outlive
// every test.
struct ProfileCase {
    Types::UpdaterMode mode;
    const char* modeRecord;
    const std::map<std::string, Value>* profile;
    const std::vector<std::string>* removed;
};

class ProfileTest : public SessionBuilderTest, public ::testing::WithParamInterface<ProfileCase> {};

// The session reports every setting of the profile that libtorrent 2.0 still
// has; the others are logged as ignored.
TEST_P(ProfileTest, SessionRunsWithTheProfile) {
    const ProfileCase& c = GetParam();
    config.SetMode(c.mode);
    BTEngineSessionBuilderImpl builder(&config);
    // Has to come before StayOnLoopback, which writes two of these settings into the pack itself;
    // after it, has_val would be true for them in either mode.
    if (c.mode == Types::UpdaterMode::UpdaterAgent) {
        // The agent profile leaves port mapping at libtorrent's defaults.
        EXPECT_FALSE(builder.GetPack().has_val(lt::settings_pack::enable_upnp));
        EXPECT_FALSE(builder.GetPack().has_val(lt::settings_pack::enable_natpmp));
        EXPECT_FALSE(builder.GetPack().has_val(lt::settings_pack::enable_dht));
    }
    StayOnLoopback(builder);
    auto session = builder.GetSession();
    ASSERT_TRUE(session);

    // Read back from the running session and not from the builder's pack, so the comparison covers
    // what libtorrent took over.
    const lt::settings_pack actual = session->get_settings();
    ExpectSettings(actual, *c.profile);
    ExpectSettings(actual, CommonSettings(config.GetDhtListen().port));

    EXPECT_TRUE(log.Contains(c.modeRecord, kInfo));
    for (const std::string& removed : *c.removed) {
        EXPECT_TRUE(log.Contains("setting " + removed + " is ignored: libtorrent 2.0 no longer has it", kDebug))
            << removed;
    }
    // The loop above proves that the expected records are there; these two prove that no profile
    // entry failed for another reason, such as a misspelled name or a value that does not parse.
    EXPECT_FALSE(log.ContainsPart("unknown libtorrent setting"));
    EXPECT_FALSE(log.ContainsPart("is not a number"));
}

// Misconfigured is not among the cases because it has no profile to compare; the next test covers
// it.
INSTANTIATE_TEST_SUITE_P(Modes, ProfileTest,
                         ::testing::Values(ProfileCase{Types::UpdaterMode::Updater, "mode is Updater", &kUpdaterProfile,
                                                       &kUpdaterRemoved},
                                           ProfileCase{Types::UpdaterMode::UpdaterAgent, "mode is UpdaterAgent",
                                                       &kUpdaterAgentProfile, &kUpdaterAgentRemoved}));

TEST_F(SessionBuilderTest, MisconfiguredModeGetsNoProfile) {
    config.SetMode(Types::UpdaterMode::Misconfigured);
    BTEngineSessionBuilderImpl builder(&config);
    // The record shows the mode as a number, so this line also depends on Misconfigured being 0 in
    // the enum.
    EXPECT_TRUE(log.Contains("mode 0 is not supported! Fix the code!", kError));
    const lt::settings_pack& pack = builder.GetPack();
    EXPECT_FALSE(pack.has_val(lt::settings_pack::enable_upnp));
    EXPECT_FALSE(pack.has_val(lt::settings_pack::connections_limit));
    // The settings common to all modes are still written when no profile is.
    EXPECT_EQ(pack.get_int(lt::settings_pack::peer_timeout), 10);
    EXPECT_EQ(pack.get_int(lt::settings_pack::choking_algorithm), 2);
    // Read through the builder because libtorrent 2.0 has no such setting to ask. 1024 is neither
    // of the profile values, 2048 and 65536.
    EXPECT_EQ(builder.GetInt(CACHE_SIZE), 1024);
}

// One input set and the list it must give. ownPort is the port of the updater's DHT listen
// address, which the agents' entries take over.
struct BootstrapCase {
    std::string dhtBootstrap;
    std::vector<HostAddress> agents;
    std::uint16_t ownPort;
    std::string expected;
};

class BootstrapTest : public SessionBuilderTest, public ::testing::WithParamInterface<BootstrapCase> {};

// The list is complete once the constructor returns, so no session is made and nothing listens on
// 0.0.0.0.
TEST_P(BootstrapTest, ListComesFromTheSettingOrTheAgents) {
    const BootstrapCase& c = GetParam();
    config.SetDhtBootstrap(c.dhtBootstrap);
    config.SetAgents(c.agents);
    config.SetDhtListenAddress({"0.0.0.0", c.ownPort});
    BTEngineSessionBuilderImpl builder(&config);
    EXPECT_EQ(builder.GetPack().get_str(lt::settings_pack::dht_bootstrap_nodes), c.expected);
    // The record is written for an empty list as well, and then ends right after "set to ".
    EXPECT_TRUE(log.Contains("dht bootstrap nodes set to " + c.expected, kInfo));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapTest,
    ::testing::Values(
        BootstrapCase{"", {}, 6888, ""},
        BootstrapCase{"10.1.1.1:7000,10.1.1.2:7001", {{"10.0.0.5", 18018}}, 6881, "10.1.1.1:7000,10.1.1.2:7001"},
        // Agents are reached at this updater's own DHT port, not at their API port.
        BootstrapCase{"", {{"10.0.0.5", 18018}, {"10.0.0.6", 18018}}, 6881, "10.0.0.5:6881,10.0.0.6:6881"},
        BootstrapCase{"", {{"", 18018}, {"10.0.0.7", 1}, {"", 5}}, 6999, "10.0.0.7:6999"},
        BootstrapCase{"", {{"", 18018}}, 6881, ""},
        BootstrapCase{"", {{"2001:db8:7::1", 18018}, {"10.0.0.5", 1}}, 6888, "[2001:db8:7::1]:6888,10.0.0.5:6888"}));

TEST_F(SessionBuilderTest, ListenAddressIsCompletedWhenTheSessionIsMade) {
    struct Case {
        HostAddress listen;
        std::string expected;
        std::vector<std::string> records;
    };
    const std::uint16_t port = FreeLoopbackPort();
    const std::vector<Case> cases = {
        {{"127.0.0.1", port}, "127.0.0.1:" + std::to_string(port), {}},
        {{"127.0.0.1", 0}, "127.0.0.1:6888", {"listen port is 6888"}},
        {{"", port}, "0.0.0.0:" + std::to_string(port), {"bind interface is 0.0.0.0"}},
        // An IPv6 address goes in brackets; once "::" gave ":::<port>".
        {{"::1", port}, "[::1]:" + std::to_string(port), {}},
    };
    // Each case needs its own builder, since completing the address changes the builder's pack.
    // Both sessions end with the iteration, before the next case uses the port again.
    for (const Case& c : cases) {
        config.SetDhtListenAddress(c.listen);
        BTEngineSessionBuilderImpl builder(&config);
        StayOnLoopback(builder);
        builder.SetBool(ENABLE_DHT, false);
        // Drops what the constructor and the setters logged, so the records checked below come
        // from GetSession.
        log.Clear();
        auto session = builder.GetSession();
        EXPECT_EQ(builder.GetPack().get_str(lt::settings_pack::listen_interfaces), c.expected);
        EXPECT_EQ(session->get_settings().get_str(lt::settings_pack::listen_interfaces), c.expected);
        for (const auto& record : c.records) {
            EXPECT_TRUE(log.Contains(record, kDebug)) << record;
        }
        // A second session has the same settings and completes nothing again.
        log.Clear();
        // The first session is still alive here and holds the same address. The checks read
        // settings only, so they do not depend on the second one being able to listen.
        auto second = builder.GetSession();
        EXPECT_NE(second.get(), session.get());
        EXPECT_EQ(second->get_settings().get_str(lt::settings_pack::listen_interfaces), c.expected);
        EXPECT_FALSE(log.ContainsPart("listen port is"));
        EXPECT_FALSE(log.ContainsPart("bind interface is"));
    }
}

TEST_F(SessionBuilderTest, FoldersComeFromTheConfiguration) {
    BTEngineSessionBuilderImpl builder(&config);
    EXPECT_EQ(builder.GetString(SAVE_PATH), config.CacheFolder());
    EXPECT_EQ(builder.GetString(RESUME_DATA_DIR), config.WorkingFolder());
    EXPECT_EQ(builder.GetString(SESSION_STATE_FILE), config.WorkingFolder() + "/.kuss");
    EXPECT_EQ(builder.GetString(BIND_INTERFACE), "127.0.0.1");
    EXPECT_EQ(builder.GetInt(LISTEN_PORT), config.GetDhtListen().port);
    EXPECT_EQ(builder.GetString(CERTS_PATH), ".certs");

    // An empty folder stands for the current one. The state file is then the bare name: joining an
    // empty folder with a slash would give "/.kuss", in the root folder.
    config.SetCacheFolder("");
    config.SetWorkingFolder("");
    BTEngineSessionBuilderImpl defaults(&config);
    EXPECT_EQ(defaults.GetString(SAVE_PATH), ".");
    EXPECT_EQ(defaults.GetString(RESUME_DATA_DIR), ".");
    EXPECT_EQ(defaults.GetString(SESSION_STATE_FILE), ".kuss");
}

TEST_F(SessionBuilderTest, ResumeFolderIsMadeOrItsProblemLogged) {
    // Created when missing (one level).
    config.SetWorkingFolder(dir / "fresh");
    {
        BTEngineSessionBuilderImpl builder(&config);
        StayOnLoopback(builder);
        builder.SetBool(ENABLE_DHT, false);
        EXPECT_TRUE(builder.GetSession());
        EXPECT_TRUE(boost::filesystem::is_directory(config.WorkingFolder()));
    }
    // A file in its place: an error record, and a session all the same.
    config.SetWorkingFolder(dir / "occupied");
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the builder meets it.
    std::ofstream(config.WorkingFolder()) << "x";
    {
        BTEngineSessionBuilderImpl builder(&config);
        StayOnLoopback(builder);
        builder.SetBool(ENABLE_DHT, false);
        EXPECT_TRUE(builder.GetSession());
        EXPECT_TRUE(log.Contains(config.WorkingFolder() + " exists and not a directory!", kError));
    }
    // A missing parent is an error, not a reason to make several folders.
    config.SetWorkingFolder(dir / "no/such/parent");
    {
        BTEngineSessionBuilderImpl builder(&config);
        StayOnLoopback(builder);
        builder.SetBool(ENABLE_DHT, false);
        // The log is shared by all three blocks. Without this, the error from the occupied folder
        // above would be counted again below.
        log.Clear();
        EXPECT_TRUE(builder.GetSession());
        EXPECT_EQ(log.Texts(kError).size(), 1u);
        // Looks at the topmost missing folder, since making the whole path would leave at least
        // that one behind.
        EXPECT_FALSE(boost::filesystem::exists(dir / "no"));
    }
}

TEST_F(SessionBuilderTest, ApplySettingsHandsThePackToAnExistingSession) {
    BTEngineSessionBuilderImpl builder(&config);
    StayOnLoopback(builder);
    builder.SetBool(ENABLE_DHT, false);
    auto session = builder.GetSession();
    builder.SetInt(MAX_CONNECTIONS, 77);
    // SetInt changes the builder's pack only. A session that already runs keeps its old limit
    // until the pack is handed to it, so this must be checked before ApplySettings.
    EXPECT_NE(session->get_settings().get_int(lt::settings_pack::connections_limit), 77);
    builder.ApplySettings(session.get());
    EXPECT_EQ(session->get_settings().get_int(lt::settings_pack::connections_limit), 77);
}

}  // namespace
