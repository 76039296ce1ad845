// The builder's settings entries: what each setter writes into the session
// settings or the builder's own values, what the getters answer, and the
// records they write.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libtorrent/settings_pack.hpp>

#include "BTTestSupport.h"
#include "modules/BTEngine/impl/BTEngineSessionBuilderImpl.h"

namespace {

using namespace BTTest;
namespace lt = libtorrent;
using sp = lt::settings_pack;

// Every test gets its own fixture, so settings made in one test never reach another. Within a test
// the builder and the log keep their state from call to call, which several tests below rely on.
class SettingsPackTest : public ::testing::Test {
protected:
    // The members are already built when this body runs, so the clear drops anything the builder
    // logged while it was being constructed, and a test sees only the records of its own calls.
    SettingsPackTest() : builder(&config) { log.Clear(); }

    // Must stay declared before the builder, which receives its address: members are built in
    // declaration order and destroyed in reverse, so the configurator exists for the builder's
    // whole life.
    FakeConfigurator config;
    LogCapture log;
    BTEngineSessionBuilderImpl builder;
    // Hands out a reference; a test that needs an earlier state for comparison has to take a copy.
    const sp& pack() { return builder.GetPack(); }
};

// One row of the integer table. An empty settings map means that the row checks no session
// setting, not that the test proves none was written.
struct IntCase {
    SettingsPack entry;
    int value;
    std::string record;
    std::map<int, int> libtorrent;  // session settings written
    // It is -1 where the builder has no value of its own to answer with: GetInt does not look the
    // entry up in the session settings.
    int getInt;                     // what GetInt answers afterwards
};

// All rows run on one builder, and each is checked right after its own call. That matters where
// two rows write the same setting: active_limit is 8 after ACTIVE_DOWNLOADS and 20 after
// ACTIVE_SEEDS.
TEST_F(SettingsPackTest, IntegerEntries) {
    // The derived values show the arithmetic. Rates are multiplied by 1000, not 1024, so 100
    // becomes 100000; 2147483 is the largest input whose product, 2147483000, still fits a 32-bit
    // int (maximum 2147483647). The paused peer list gets half of the peer list, rounded towards
    // zero: 7 gives 3 and -7 gives -3, where a right shift would give -4. The active limit is
    // twice the entry just set: 4 gives 8.
    const std::vector<IntCase> cases = {
        {LISTEN_PORT, 6999, "listen port is 6999", {}, 6999},
        {PEER_TIMEOUT, 33, "peer timeout is 33", {{sp::peer_timeout, 33}}, -1},
        {IO_THREADS, 3, "count of I/O threads is 3", {{sp::aio_threads, 3}}, -1},
        {DL_RATE_LIMIT, 100, "DL rate limit is 100", {{sp::download_rate_limit, 100000}}, -1},
        {UL_RATE_LIMIT, 2147483, "UL rate limit is 2147483", {{sp::upload_rate_limit, 2147483000}}, -1},
        {UNCHOKE_SLOTS_LIMIT,
         8,
         "unchoke slots limit is 8",
         {{sp::unchoke_slots_limit, 8}, {sp::choking_algorithm, 0}},
         -1},
        {UPLOAD_LIMIT, 64, "upload limit is 64", {}, 64000},
        {DOWNLOAD_LIMIT, 32, "download limit is 32", {}, 32000},
        {WEB_SEED_RETRY_TIME, 45, "retry time for failed web seeds is 45", {{sp::urlseed_wait_retry, 45}}, -1},
        {POLL_INTERVAL, 9, "poll interval is 9", {}, 9},
        {LISTEN_QUEUE_SIZE, 12, "listen queue size is 12", {{sp::listen_queue_size, 12}}, -1},
        {MAX_PEER_LIST_SIZE,
         7,
         "max peer list size is 7",
         {{sp::max_peerlist_size, 7}, {sp::max_paused_peerlist_size, 3}},
         -1},
        {MAX_PEER_LIST_SIZE,
         -7,
         "max peer list size is -7",
         {{sp::max_peerlist_size, -7}, {sp::max_paused_peerlist_size, -3}},
         -1},
        {MAX_CONNECTIONS, 400, "max number of connections is 400", {{sp::connections_limit, 400}}, -1},
        {MAX_CONNECTIONS_PER_TORRENT, 7, "max number of connections per torrent is 7", {}, 7},
        {CACHE_SIZE, 4096, "cache size is 4096", {}, 4096},
        {ALLOWED_PIECE_SET_SIZE, 5, "allowed piece set size is 5", {{sp::allowed_fast_set_size, 5}}, -1},
        {READ_CACHE_BLOCKS, 16, "number of blocks per read cache is 16", {}, -1},
        {ACTIVE_DOWNLOADS,
         4,
         "number of active downloads is 4",
         {{sp::active_downloads, 4}, {sp::active_limit, 8}},
         -1},
        {ACTIVE_SEEDS, 10, "number of active seeds is 10", {{sp::active_seeds, 10}, {sp::active_limit, 20}}, -1},
        {ACTIVE_LOADED_LIMIT, 5, "active loded limit is 5", {}, 5},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.record);
        // Without this, an error record from an earlier row would also fail every later one.
        log.Clear();
        builder.SetInt(c.entry, c.value);
        EXPECT_TRUE(log.Contains(c.record, kDebug));
        EXPECT_TRUE(log.Texts(kError).empty());
        for (const auto& [setting, value] : c.libtorrent) {
            EXPECT_EQ(pack().get_int(setting), value) << lt::name_for_setting(setting);
        }
        EXPECT_EQ(builder.GetInt(c.entry), c.getInt);
    }
}

// The two transfer limits need separate storage, so both are set before either is read; a shared
// variable would answer 32000 for both.
TEST_F(SettingsPackTest, LimitsAreKeptApartAndTheLastActiveEntryDecides) {
    builder.SetInt(UPLOAD_LIMIT, 64);
    builder.SetInt(DOWNLOAD_LIMIT, 32);
    EXPECT_EQ(builder.GetInt(UPLOAD_LIMIT), 64000);
    EXPECT_EQ(builder.GetInt(DOWNLOAD_LIMIT), 32000);

    // Both entries write active_limit, and the second call replaces the first result instead of
    // adding to it: 4 gives 8, then 10 gives 20, not 28.
    builder.SetInt(ACTIVE_DOWNLOADS, 4);
    builder.SetInt(ACTIVE_SEEDS, 10);
    EXPECT_EQ(pack().get_int(sp::active_limit), 20);

    // The builder's own value changes; the session settings do not.
    builder.SetInt(ACTIVE_LOADED_LIMIT, 5);
    // The value before the call is 20, as the test of the getters shows, so reading 5 proves that
    // the entry was stored.
    EXPECT_EQ(builder.GetInt(ACTIVE_LOADED_LIMIT), 5);
}

// Entries whose libtorrent settings are gone must still be accepted: they leave debug records,
// never errors, so a configuration that uses them does not look like a failed one.
TEST_F(SettingsPackTest, EntriesLibtorrentNoLongerHasAreLoggedAsIgnored) {
    builder.SetInt(CACHE_SIZE, 4096);
    EXPECT_TRUE(log.Contains("setting cache_size (4096) is ignored: libtorrent 2.0 no longer has it", kDebug));
    // The same CACHE_SIZE call reports this second setting too, with the value 0 and not the 4096
    // that was passed.
    EXPECT_TRUE(
        log.Contains("setting cache_buffer_chunk_size (0) is ignored: libtorrent 2.0 no longer has it", kDebug));
    // Ignored by libtorrent does not mean lost: the builder still keeps the number and answers
    // with it.
    EXPECT_EQ(builder.GetInt(CACHE_SIZE), 4096);

    builder.SetInt(READ_CACHE_BLOCKS, 16);
    EXPECT_TRUE(log.Contains("setting read_cache_line_size (16) is ignored: libtorrent 2.0 no longer has it", kDebug));

    // A bool appears as 1 in the ignored record, and the entry's usual "is enabled" record is
    // written as well.
    builder.SetBool(DISK_READ_AHEAD, true);
    EXPECT_TRUE(log.Contains("setting use_disk_read_ahead (1) is ignored: libtorrent 2.0 no longer has it", kDebug));
    EXPECT_TRUE(log.Contains("disk read ahead is enabled", kDebug));
    EXPECT_TRUE(log.Texts(kError).empty());
}

// A row for a switch that ends up in the session settings; switches held by the builder itself are
// checked after the table.
struct BoolCase {
    SettingsPack entry;
    bool value;
    std::string record;
    std::map<int, bool> libtorrent;
};

TEST_F(SettingsPackTest, BooleanEntries) {
    // HASH_CHECKS is inverted, because the libtorrent setting disables the checks: true must write
    // false and false must write true, hence a row for each. The TCP and uTP entries each have to
    // switch both the outgoing and the incoming setting.
    const std::vector<BoolCase> cases = {
        {ENABLE_DHT, false, "DHT is disabled", {{sp::enable_dht, false}}},
        {ANNOUNCE_TO_ALL_TIERS, true, "announce to all tiers is enabled", {{sp::announce_to_all_tiers, true}}},
        {MULTIPLE_CONNECTIONS_PER_IP,
         true,
         "enable multiple connections per ip is enabled",
         {{sp::allow_multiple_connections_per_ip, true}}},
        {HASH_CHECKS, true, "hash checks is enabled", {{sp::disable_hash_checks, false}}},
        {HASH_CHECKS, false, "hash checks is disabled", {{sp::disable_hash_checks, true}}},
        {ENABLE_TCP, false, "TCP is disabled", {{sp::enable_outgoing_tcp, false}, {sp::enable_incoming_tcp, false}}},
        {ENABLE_UTP, false, "uTP is disabled", {{sp::enable_outgoing_utp, false}, {sp::enable_incoming_utp, false}}},
        {ENABLE_UPNP, true, "UPNP is enabled", {{sp::enable_upnp, true}}},
        {ENABLE_NATPMP, true, "NATPMP is enabled", {{sp::enable_natpmp, true}}},
        {ENABLE_LSD, false, "LSD is disabled", {{sp::enable_lsd, false}}},
    };
    for (const BoolCase& c : cases) {
        SCOPED_TRACE(c.record);
        log.Clear();
        builder.SetBool(c.entry, c.value);
        EXPECT_TRUE(log.Contains(c.record, kDebug));
        for (const auto& [setting, value] : c.libtorrent) {
            EXPECT_EQ(pack().get_bool(setting), value) << lt::name_for_setting(setting);
        }
        // False is expected even for rows that have just set true, such as ANNOUNCE_TO_ALL_TIERS:
        // GetBool does not report values that live in the session settings.
        EXPECT_FALSE(builder.GetBool(c.entry));
    }

    // These two are kept by the builder, so unlike the rows above they can be read back through
    // GetBool.
    builder.SetBool(SHARE_MODE, true);
    builder.SetBool(SEED_MODE, true);
    EXPECT_TRUE(log.Contains("share mode is enabled", kDebug));
    EXPECT_TRUE(log.Contains("seed mode is enabled", kDebug));
    EXPECT_TRUE(builder.GetBool(SHARE_MODE));
    EXPECT_TRUE(builder.GetBool(SEED_MODE));
}

// Passing false has to give the same result as true, down to the record, which says enabled. Both
// directions must be forced; forcing only one would still let unencrypted connections through the
// other.
TEST_F(SettingsPackTest, EncryptionIsForcedWhateverTheValue) {
    builder.SetInt(UNCHOKE_SLOTS_LIMIT, 8);  // unrelated entries stay
    builder.SetBool(FORCE_ENCRYPTION, false);
    EXPECT_TRUE(log.Contains("force encryption is enabled", kDebug));
    EXPECT_EQ(pack().get_int(sp::out_enc_policy), sp::pe_forced);
    EXPECT_EQ(pack().get_int(sp::in_enc_policy), sp::pe_forced);
    // Allowing RC4 alone rules out the level at which only the handshake is encrypted and the
    // payload goes in plain form.
    EXPECT_EQ(pack().get_int(sp::allowed_enc_level), sp::pe_rc4);
    EXPECT_TRUE(pack().get_bool(sp::prefer_rc4));
}

// Storage is on before any call, and a request to turn it off is a debug record without effect,
// not an error.
TEST_F(SettingsPackTest, StorageStaysOn) {
    EXPECT_TRUE(builder.GetBool(ENABLE_STORAGE));
    builder.SetBool(ENABLE_STORAGE, false);
    EXPECT_TRUE(builder.GetBool(ENABLE_STORAGE));
    EXPECT_TRUE(log.Contains("storage is always enabled; disabling it is ignored", kDebug));
    EXPECT_TRUE(log.Texts(kError).empty());
}

TEST_F(SettingsPackTest, TextEntries) {
    struct Case {
        SettingsPack entry;
        std::string value;
        std::string record;
    };
    const std::vector<Case> cases = {
        {SAVE_PATH, "/cache", "save path is /cache"},
        {BIND_INTERFACE, "10.0.0.1", "bind interface is 10.0.0.1"},
        {MONITOR_DIR, "/watch", "monitor dir is /watch"},
        {SESSION_STATE_FILE, "/work/state", "session state is saving to /work/state"},
        {RESUME_DATA_DIR, "/work", "resume data is saving to /work"},
        {CERTS_PATH, "/certs", "certs path is /certs"},
    };
    for (const Case& c : cases) {
        builder.SetString(c.entry, c.value);
        EXPECT_TRUE(log.Contains(c.record, kDebug)) << c.record;
        EXPECT_EQ(builder.GetString(c.entry), c.value);
    }
    // Kept out of the table because it does not read back: the value goes to the session settings,
    // and GetString answers with an empty string.
    builder.SetString(OUTGOING_INTERFACE, "eth7");
    EXPECT_TRUE(log.Contains("outgoing interface is eth7", kDebug));
    EXPECT_EQ(pack().get_str(sp::outgoing_interfaces), "eth7");
    EXPECT_EQ(builder.GetString(OUTGOING_INTERFACE), "");
}

// This entry is written as text but read as a number: "sparse" is 1, which is also the default,
// and "allocate" is 0.
TEST_F(SettingsPackTest, AllocationMode) {
    EXPECT_EQ(builder.GetInt(ALLOCATION_MODE), 1);
    builder.SetString(ALLOCATION_MODE, "allocate");
    EXPECT_EQ(builder.GetInt(ALLOCATION_MODE), 0);
    EXPECT_TRUE(log.Contains("allocation mode is allocate", kDebug));
    // The match is case-sensitive. The mode is 0 at this point, so accepting "Sparse" by mistake
    // would show as 1 in the check that follows.
    builder.SetString(ALLOCATION_MODE, "Sparse");
    EXPECT_TRUE(log.Contains("invalid allocation mode (Sparse)", kError));
    EXPECT_EQ(builder.GetInt(ALLOCATION_MODE), 0);
    builder.SetString(ALLOCATION_MODE, "sparse");
    EXPECT_EQ(builder.GetInt(ALLOCATION_MODE), 1);
}

TEST_F(SettingsPackTest, Socks5ProxyAddress) {
    // No proxy type is set until an address or credentials arrive, so a builder without proxy
    // entries leaves that setting out of the pack.
    EXPECT_FALSE(pack().has_val(sp::proxy_type));
    builder.SetString(SOCKS5_PROXY, "10.0.0.1:1080");
    EXPECT_EQ(pack().get_str(sp::proxy_hostname), "10.0.0.1");
    EXPECT_EQ(pack().get_int(sp::proxy_port), 1080);
    EXPECT_EQ(pack().get_int(sp::proxy_type), sp::socks5);
    EXPECT_TRUE(log.Contains("SOCKS5 host is 10.0.0.1, port is 1080", kDebug));
    EXPECT_EQ(builder.GetString(SOCKS5_PROXY), "");

    // Bad values change nothing.
    struct Case {
        std::string value;
        std::string record;
    };
    // The three cases are a missing colon, a port that is not a number, and a port too large for
    // an int, where std::stoi throws. The bad addresses use another host than the accepted one, so
    // a setter that stored the host before parsing the port would be caught by the hostname check.
    const std::vector<Case> bad = {
        {"proxy.example", "invalid SOCKS5_PROXY arg (proxy.example)"},
        {"10.0.0.2:abc", "invalid SOCKS5_PROXY arg (10.0.0.2:abc) exception: stoi"},
        {"10.0.0.2:99999999999", "invalid SOCKS5_PROXY arg (10.0.0.2:99999999999) exception: stoi"},
    };
    for (const Case& c : bad) {
        builder.SetString(SOCKS5_PROXY, c.value);
        EXPECT_TRUE(log.Contains(c.record, kError)) << c.value;
        EXPECT_EQ(pack().get_str(sp::proxy_hostname), "10.0.0.1");
        EXPECT_EQ(pack().get_int(sp::proxy_port), 1080);
    }
}

TEST_F(SettingsPackTest, Socks5CredentialsAreNeverLogged) {
    const std::string user = "proxyuser";
    const std::string password = "s3cret:with:colons";
    // The text is split at the first colon only, so a password may contain further colons and must
    // come back whole.
    builder.SetString(SOCKS5_PROXY_CREDS, user + ":" + password);
    EXPECT_EQ(pack().get_str(sp::proxy_username), user);
    EXPECT_EQ(pack().get_str(sp::proxy_password), password);
    EXPECT_EQ(pack().get_int(sp::proxy_type), sp::socks5_pw);

    // Credentials before the address keep their type.
    builder.SetString(SOCKS5_PROXY, "10.0.0.1:1080");
    // Falling back to plain socks5 here would make libtorrent connect without the user name and
    // password.
    EXPECT_EQ(pack().get_int(sp::proxy_type), sp::socks5_pw);

    // Text without a colon is rejected and the earlier user name stays. The error record leaves
    // out the rejected text, unlike the one for a bad address, since it may be a password.
    builder.SetString(SOCKS5_PROXY_CREDS, "nocolonsecret");
    EXPECT_TRUE(log.Contains("invalid SOCKS5_PROXY_CREDS arg", kError));
    EXPECT_EQ(pack().get_str(sp::proxy_username), user);

    // An empty user name is accepted: the colon at position 0 gives "" and "pw".
    builder.SetString(SOCKS5_PROXY_CREDS, ":pw");
    EXPECT_EQ(pack().get_str(sp::proxy_username), "");
    EXPECT_EQ(pack().get_str(sp::proxy_password), "pw");

    // The log is not cleared in this test, so the loop covers the records of every call above, at
    // all severities, including the rejected one.
    for (const CapturedRecord& r : log.Records()) {
        EXPECT_EQ(r.message.find(user), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("nocolonsecret"), std::string::npos) << r.message;
    }
}

// The reverse order of the previous test: whichever entry comes first, an address with credentials
// ends as socks5_pw.
TEST_F(SettingsPackTest, CredentialsAfterTheAddressSwitchTheType) {
    builder.SetString(SOCKS5_PROXY, "10.0.0.1:1080");
    EXPECT_EQ(pack().get_int(sp::proxy_type), sp::socks5);
    builder.SetString(SOCKS5_PROXY_CREDS, "u:p");
    EXPECT_EQ(pack().get_int(sp::proxy_type), sp::socks5_pw);
}

// Each setter accepts only its own entries and reports others with an error. The cases use raw
// numbers, so renumbering SettingsPack can turn one of them into a valid entry and break this
// test.
TEST_F(SettingsPackTest, EntriesOutsideASettersRangeChangeNothing) {
    struct Case {
        std::function<void()> call;
        std::string record;
    };
    const std::vector<Case> cases = {
        {[&] { builder.SetInt(static_cast<SettingsPack>(20), 1); }, "unexciting SettingsEntry (20)"},
        {[&] { builder.SetInt(static_cast<SettingsPack>(-1), 1); }, "unexciting SettingsEntry (-1)"},
        {[&] { builder.SetBool(static_cast<SettingsPack>(5), true); }, "unexciting SettingsEntry (5)"},
        {[&] { builder.SetBool(static_cast<SettingsPack>(34), true); }, "unexciting SettingsEntry (34)"},
        {[&] { builder.SetString(static_cast<SettingsPack>(19), "x"); }, "unexciting SettingsEntry (19)"},
        {[&] { builder.SetString(static_cast<SettingsPack>(44), "x"); }, "unexciting SettingsEntry (44)"},
    };
    // A copy is needed here; a reference would follow the builder's pack, and the comparison at
    // the end would compare it with itself.
    const sp before = pack();
    for (const Case& c : cases) {
        log.Clear();
        c.call();
        // Compares the whole log, so the error must be the only record: an entry that was refused
        // and yet handled would leave a second one.
        EXPECT_EQ(log.Texts(), std::vector<std::string>{c.record});
        EXPECT_EQ(log.Texts(kError).size(), 1u);
    }
    EXPECT_EQ(pack().get_int(sp::unchoke_slots_limit), before.get_int(sp::unchoke_slots_limit));
    EXPECT_EQ(builder.GetInt(UNCHOKE_SLOTS_LIMIT), -1);
}

// Mostly defaults of values the builder holds: 50 connections per torrent, a poll interval of 5, a
// loaded limit of 20. PEER_TIMEOUT is set first to show that even a stored session setting still
// answers -1.
TEST_F(SettingsPackTest, GettersAnswerOnlyTheBuildersOwnValues) {
    builder.SetInt(PEER_TIMEOUT, 10);
    EXPECT_EQ(builder.GetInt(PEER_TIMEOUT), -1);
    EXPECT_EQ(builder.GetInt(MAX_CONNECTIONS_PER_TORRENT), 50);
    EXPECT_EQ(builder.GetInt(POLL_INTERVAL), 5);
    EXPECT_EQ(builder.GetInt(ACTIVE_LOADED_LIMIT), 20);
    EXPECT_EQ(builder.GetInt(UPLOAD_LIMIT), 0);
    EXPECT_FALSE(builder.GetBool(ENABLE_DHT));
    EXPECT_EQ(builder.GetString(SOCKS5_PROXY_CREDS), "");
    EXPECT_EQ(builder.GetString(MONITOR_DIR), "");
}

}  // namespace
