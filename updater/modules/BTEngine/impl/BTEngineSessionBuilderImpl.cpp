/*
 * Turns settings entries, a mode profile and the configuration into one libtorrent settings pack
 * plus a few values the builder keeps for itself, and makes sessions from them. The constructor
 * writes defaults, then the profile, then the configured entries; a later write replaces an
 * earlier one, so this order decides the result. A setter finds its entry's record in a static
 * table, and Apply follows it to the builder's own member, the pack, or both. The getters read the
 * same table but answer only the own members. The listen address stays outside the pack until
 * GetSession joins its two parts.
 */
#include "modules/BTEngine/impl/BTEngineSessionBuilderImpl.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/filesystem.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "logger/Log.h"
#include "modules/Configurator/Configurator.h"
#include "utils/NetworkUtils.h"

namespace Korvane::Updater {
namespace {

namespace lt = libtorrent;
using sp = lt::settings_pack;

constexpr char kChannel[] = "BTEngine";
constexpr char kUserAgent[] = "KU/1.2.2.0";
constexpr std::uint32_t kAlertMask = 0xFFED1B7F;  // all but progress, dht and the log categories
// Used only when a session is made while the listen port is still 0; the constructor stores a
// configured 0 unchanged.
constexpr int kDefaultListenPort = 6888;

// Session settings that libtorrent 2.0 no longer has (its disk cache and
// network thread settings went away with the 1.2 disk subsystem). Writes to
// them are accepted and logged as ignored: they have no effect.
constexpr std::array<std::string_view, 15> kRemovedSettings = {
    "active_loaded_limit",
    "cache_buffer_chunk_size",
    "cache_expiry",
    "cache_size",
    "coalesce_reads",
    "coalesce_writes",
    "local_download_rate_limit",
    "local_upload_rate_limit",
    "low_prio_disk",
    "network_threads",
    "read_cache_line_size",
    "use_disk_cache_pool",
    "use_disk_read_ahead",
    "use_read_cache",
    "write_cache_line_size",
};

// Compares whole names, case included, one after another; the alphabetical order of the list is
// not relied on.
bool IsRemovedSetting(std::string_view name) {
    for (auto removed : kRemovedSettings) {
        if (removed == name) {
            return true;
        }
    }
    return false;
}

// Debug level, where WritePack reports an unknown name as an error: the constructor and both
// profiles write removed names themselves, so these records are part of a normal start.
void LogIgnored(std::string_view name, int value) {
    KLOG(debug, kChannel) << "setting " << name << " (" << value << ") is ignored: libtorrent 2.0 no longer has it";
}

// Writes an integer or boolean session setting given by its libtorrent name.
void WritePack(sp& pack, std::string_view name, int value) {
    // Asked before the name lookup, so a removed name ends as a debug record here and cannot reach
    // the error for unknown names.
    if (IsRemovedSetting(name)) {
        LogIgnored(name, value);
        return;
    }
    // libtorrent takes its own string view type, so the view is rebuilt from pointer and length.
    // The lookup answers -1 for a name it does not know.
    const int index = lt::setting_by_name(lt::string_view(name.data(), name.size()));
    if (index < 0) {
        KLOG(error, kChannel) << "unknown libtorrent setting " << name;
        return;
    }
    // The upper bits of a settings index carry the setting's type, so masking them picks the
    // matching setter. A text setting falls to the default case and is left unwritten, since a
    // profile holds numbers only.
    switch (index & sp::type_mask) {
        case sp::int_type_base: pack.set_int(index, value); break;
        case sp::bool_type_base: pack.set_bool(index, value != 0); break;
        default: KLOG(error, kChannel) << "libtorrent setting " << name << " is not a number"; break;
    }
}

// One line of a profile. A boolean is held as 1 or 0 and becomes a boolean again in WritePack,
// once the setting's type is known.
struct ProfileEntry {
    std::string_view name;
    int value;
};

// The Updater profile: a downloading client of updater agents, on the
// machine's own network, without port mapping.
constexpr ProfileEntry kUpdaterProfile[] = {
    {"use_read_cache", true},
    {"enable_natpmp", false},
    {"enable_upnp", false},
    {"enable_dht", true},
    {"low_prio_disk", false},
    {"coalesce_reads", true},
    {"coalesce_writes", true},
    {"strict_end_game_mode", false},
    {"smooth_connects", false},
    {"upload_rate_limit", 20971520},
    {"download_rate_limit", 20971520},
    {"local_download_rate_limit", 20971520},
    {"local_upload_rate_limit", 20971520},
    {"connection_speed", 200},
    {"active_loaded_limit", 20},
    {"cache_size", 2048},
    {"min_reconnect_time", 10},
    {"peer_connect_timeout", 10},
    {"peer_timeout", 20},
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
    {"network_threads", 5},
    {"aio_threads", 5},
    {"unchoke_slots_limit", 30},
    {"choking_algorithm", 2},       // rate-based choker
    {"seed_choking_algorithm", 1},  // fastest upload
    {"mixed_mode_algorithm", 0},    // prefer TCP
};

// The UpdaterAgent profile: a seed serving many updaters at once.
constexpr ProfileEntry kUpdaterAgentProfile[] = {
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
    {"cache_size", 65536},
    {"use_read_cache", true},
    {"cache_buffer_chunk_size", 0},
    {"read_cache_line_size", 32},
    {"write_cache_line_size", 256},
    {"low_prio_disk", false},
    {"cache_expiry", 30},
    {"coalesce_reads", false},
    {"coalesce_writes", false},
    {"max_queued_disk_bytes", 7340032},
    {"allowed_fast_set_size", 0},
    {"suggest_mode", 1},  // suggest pieces in the read cache
    {"close_redundant_connections", true},
    {"max_rejects", 10},
    {"recv_socket_buffer_size", 1048576},
    {"send_socket_buffer_size", 1048576},
    {"request_timeout", 10},
    {"peer_timeout", 20},
    {"inactivity_timeout", 20},
    {"active_limit", 2000},
    {"active_tracker_limit", 2000},
    {"active_dht_limit", 600},
    {"active_seeds", 2000},
    {"choking_algorithm", 2},  // rate-based choker
    {"send_buffer_watermark", 3145728},
    {"send_buffer_watermark_factor", 150},
    {"send_buffer_low_watermark", 1048576},
    {"max_failcount", 1},
    {"network_threads", 0},
    {"aio_threads", 8},
    {"checking_mem_usage", 320},
    {"use_disk_cache_pool", true},
};

// Lays the profile over what the pack already holds: settings the profile does not name keep their
// value. The array is taken by reference so that its length N is deduced and no count has to be
// kept in step with the table.
template <std::size_t N>
void WriteProfile(sp& pack, const ProfileEntry (&profile)[N]) {
    for (const auto& entry : profile) {
        WritePack(pack, entry.name, entry.value);
    }
}

const char* OnOff(bool value) { return value ? "enabled" : "disabled"; }

// How an entry's value becomes the value of one setting.
enum class Conversion {
    // The value goes through unchanged.
    Same,
    // Rates and limits are given in kilobytes (of 1000 bytes) per second; the
    // product wraps like 32-bit signed arithmetic would for values callers
    // must not pass (above 2147483).
    Kilo,
    // Integer division drops the remainder: a MAX_PEER_LIST_SIZE of 3001 gives paused torrents a
    // list of 1500.
    Half,
    // Both ACTIVE_DOWNLOADS and ACTIVE_SEEDS write active_limit this way, so the one set last
    // decides it: downloads 5 and then seeds 20 leave a limit of 40.
    Twice,
    // For settings worded the other way round: HASH_CHECKS true becomes 1, then 0, and is written
    // as disable_hash_checks false.
    Invert,  // a boolean turned round
    // UNCHOKE_SLOTS_LIMIT uses it to move choking_algorithm from the 2 written at construction to
    // 0 whenever a slot limit is set.
    Zero,    // always 0, whatever the value
};

// Works on integers only; booleans come in as 1 or 0, and text never passes through here.
int Convert(Conversion conversion, int value) {
    switch (conversion) {
        case Conversion::Same: return value;
        // Multiplied in 64 bits because overflow of a signed 32-bit product is undefined; the cast
        // back keeps the low 32 bits. 20480 gives 20480000, and 2147483 still fits as 2147483000,
        // but 2147484 wraps to -2147483296.
        case Conversion::Kilo: return static_cast<std::int32_t>(static_cast<std::int64_t>(value) * 1000);
        case Conversion::Half: return value / 2;
        case Conversion::Twice: return static_cast<std::int32_t>(static_cast<std::int64_t>(value) * 2);
        case Conversion::Invert: return value == 0 ? 1 : 0;
        case Conversion::Zero: return 0;
    }
    // Reached only by a number that is none of the enumerators, as each case above returns.
    return value;
}

// One session setting an entry writes: a settings_pack index, or the name
// of a setting libtorrent 2.0 no longer has (logged as ignored). Indices, not
// names: libtorrent 2.0.8's name table swaps announce_to_all_tiers and
// announce_to_all_trackers.
struct PackWrite {
    // -1 stands for "no setting". 0 could not, because libtorrent's text settings are numbered
    // from 0.
    int setting = -1;
    // When this is not empty it takes precedence: Write then only logs and does not look at
    // `setting`.
    std::string_view removed{};
    Conversion conversion = Conversion::Same;
};

// Needs no word on the setting's type: Write reads that from the index, and a text setting is
// written by the text form of Apply.
constexpr PackWrite Lt(int setting, Conversion conversion = Conversion::Same) {
    return PackWrite{setting, {}, conversion};
}
// Leaves `setting` at -1, so nothing can reach the pack through this record; the name is there for
// the log.
constexpr PackWrite Removed(std::string_view name, Conversion conversion = Conversion::Same) {
    return PackWrite{-1, name, conversion};
}

// Converts before choosing the branch, so the record of an ignored setting shows the converted
// value: a CACHE_SIZE of 1024 logs cache_size 1024 and cache_buffer_chunk_size 0.
void Write(sp& pack, const PackWrite& write, int value) {
    const int converted = Convert(write.conversion, value);
    if (!write.removed.empty()) {
        LogIgnored(write.removed, converted);
    } else if ((write.setting & sp::type_mask) == sp::bool_type_base) {
        pack.set_bool(write.setting, converted != 0);
    } else {
        // Whatever is not boolean is taken for an integer, so a text setting must not come here.
        // The table's one text setting, outgoing_interfaces, belongs to an entry that only
        // SetString accepts.
        pack.set_int(write.setting, converted);
    }
}

using Builder = BTEngineSessionBuilderImpl;

// The entries SetInt, SetBool and SetString take.
bool IsIntEntry(SettingsPack entry) { return entry >= LISTEN_PORT && entry <= ACTIVE_LOADED_LIMIT; }
// These ranges rest on the numbering of SettingsPack. An entry added at the end of its kind must
// also move the upper bound here, or the setter will refuse it.
bool IsBoolEntry(SettingsPack entry) { return entry >= ENABLE_DHT && entry <= ENABLE_STORAGE; }
bool IsTextEntry(SettingsPack entry) { return entry >= ALLOCATION_MODE && entry <= CERTS_PATH; }

void LogUnknownEntry(SettingsPack entry) {
    KLOG(error, kChannel) << "unexciting SettingsEntry (" << static_cast<int>(entry) << ")";
}

}  // namespace

// The pack is created in the initialiser list because the first statement after the null check
// already writes to it. The configurator is read during construction only; its pointer is not
// stored, so later configuration changes do not reach this builder.
BTEngineSessionBuilderImpl::BTEngineSessionBuilderImpl(Configurator* configurator) : pack(std::make_unique<sp>()) {
    if (configurator == nullptr) {
        throw std::runtime_error("Empty Configurator passed!");
    }
    // Both names are on the removed list, so these two calls only leave log records. What GetInt
    // answers for the two entries comes from the builder's own members, which are not changed
    // here.
    WritePack(*pack, "cache_size", 1024);
    WritePack(*pack, "active_loaded_limit", activeLoadedLimit);
    // Both profiles write the same value again; this line counts when the mode is not supported
    // and no profile is loaded.
    pack->set_int(sp::choking_algorithm, 2);  // rate-based choker

    // Must come before the entries below. A profile loaded later would put peer_timeout back from
    // 10 to 20, for example.
    SetMode(configurator->GetEffectiveUpdaterMode(), configurator);

    SetString(OUTGOING_INTERFACE, "");
    // Stored as configured, even a port of 0 or an empty host. GetSession fills those in, so until
    // then the getters answer the raw values.
    const HostAddress listen = configurator->GetDhtListen();
    SetInt(LISTEN_PORT, listen.port);
    SetString(BIND_INTERFACE, listen.host);
    SetBool(FORCE_ENCRYPTION, true);
    // Replaces the profiles' 20: every session drops silent peers after 10 s.
    SetInt(PEER_TIMEOUT, 10);
    // The UpdaterAgent profile does not name this setting, so for an agent this line is what sets
    // it.
    pack->set_int(sp::mixed_mode_algorithm, 0);  // prefer TCP
    WritePack(*pack, "use_read_cache", true);

    const std::string cachePath = configurator->GetCacheSettings().path;
    // An empty path is not written, so the save path keeps its initial value instead of being
    // cleared.
    if (!cachePath.empty()) {
        SetString(SAVE_PATH, cachePath);
    }
    const std::string workingPath = configurator->GetWorkingSettings().path;
    // The two entries go together: without a working folder neither is written, and the resume
    // folder and state file keep their initial values.
    if (!workingPath.empty()) {
        SetString(RESUME_DATA_DIR, workingPath);
        // The DHT state is kept beside the resume files, in the working
        // folder, not in whatever folder the process happens to run in.
        SetString(SESSION_STATE_FILE, (boost::filesystem::path(workingPath) / kSessionStateFileName).string());
    }
}

// Defined in this source because destroying the pack needs the complete settings_pack type, which
// is included above.
BTEngineSessionBuilderImpl::~BTEngineSessionBuilderImpl() = default;

// Writes over the pack without clearing it. A second call with another mode would leave behind
// what only the first profile names, such as the active_limit of 2000 from UpdaterAgent. Needs a
// valid configurator for the bootstrap nodes.
void BTEngineSessionBuilderImpl::SetMode(Types::UpdaterMode mode, Configurator* configurator) {
    switch (mode) {
        case Types::UpdaterMode::UpdaterAgent:
            LoadUpdaterAgentMode();
            KLOG(info, kChannel) << "mode is UpdaterAgent";
            break;
        case Types::UpdaterMode::Updater:
            LoadUpdaterMode();
            KLOG(info, kChannel) << "mode is Updater";
            break;
        // Only logged: construction goes on, the bootstrap nodes are still written, and settings
        // not written elsewhere stay at libtorrent's defaults.
        default:
            KLOG(error, kChannel) << "mode " << static_cast<int>(mode) << " is not supported! Fix the code!";
            break;
    }

    // A configured list is used whole and as it stands; the agents are asked only when there is
    // none, and the two are never merged.
    std::string nodes = configurator->GetDhtBootstrap();
    if (nodes.empty()) {
        // The agents' DHT nodes are expected on this updater's own DHT port;
        // the ports in the agents list are those of their peer API.
        const std::string ownPort = std::to_string(configurator->GetDhtListen().port);
        // Builds a comma-separated list. Two agents whose UrlHost form is alpha and beta, with own
        // port 6888, give "alpha:6888,beta:6888," before the last comma is cut. An agent without a
        // host is skipped, as it would leave an entry of a bare port.
        for (const HostAddress& agent : configurator->GetUpdaterAgents()) {
            if (!agent.host.empty()) {
                nodes += Korvane::Bax::Utils::Network::UrlHost(agent.host) + ":" + ownPort + ",";
            }
        }
        // pop_back on an empty string is undefined, and the string is empty when no agent has a
        // host.
        if (!nodes.empty()) {
            nodes.pop_back();
        }
    }
    // Also when empty: then the session bootstraps from no public node.
    pack->set_str(sp::dht_bootstrap_nodes, nodes);
    KLOG(info, kChannel) << "dht bootstrap nodes set to " << nodes;
}

void BTEngineSessionBuilderImpl::LoadUpdaterMode() { WriteProfile(*pack, kUpdaterProfile); }

void BTEngineSessionBuilderImpl::LoadUpdaterAgentMode() { WriteProfile(*pack, kUpdaterAgentProfile); }

// ------------------------------------------------------------ the entries

struct BTEngineSessionBuilderImpl::EntryRecord {
    // The key FindEntry compares, so the order of the table is free and each entry needs one
    // record. An entry without a record is refused by the setters as unknown. The table uses
    // designated initialisers, which must follow the order in which these fields are declared.
    SettingsPack entry;
    // The record's text: "<log><value>" (a boolean as "enabled" or "disabled").
    std::string_view log{};
    // Written in this order; a default PackWrite writes nothing.
    std::array<PackWrite, 2> pack{};
    // The builder's own value, set before the session settings.
    std::int32_t Builder::*ownInt = nullptr;
    // Applies to ownInt alone; the session settings carry a conversion of their own. An
    // UPLOAD_LIMIT of 100 is kept as 100000.
    Conversion ownConversion = Conversion::Same;
    // Like ownInt and ownText, null when the entry has no own value of this type; a getter then
    // answers its fallback.
    bool Builder::*ownBool = nullptr;
    std::string Builder::*ownText = nullptr;
};

// FORCE_ENCRYPTION, ENABLE_STORAGE, ALLOCATION_MODE, SOCKS5_PROXY and
// SOCKS5_PROXY_CREDS are set by the setters' own code; their records hold
// only what the getters answer.
const BTEngineSessionBuilderImpl::EntryRecord BTEngineSessionBuilderImpl::kEntries[] = {
    {.entry = LISTEN_PORT, .log = "listen port is ", .ownInt = &Builder::listenPort},
    {.entry = PEER_TIMEOUT, .log = "peer timeout is ", .pack = {Lt(sp::peer_timeout)}},
    {.entry = IO_THREADS, .log = "count of I/O threads is ", .pack = {Lt(sp::aio_threads)}},
    {.entry = DL_RATE_LIMIT, .log = "DL rate limit is ", .pack = {Lt(sp::download_rate_limit, Conversion::Kilo)}},
    {.entry = UL_RATE_LIMIT, .log = "UL rate limit is ", .pack = {Lt(sp::upload_rate_limit, Conversion::Kilo)}},
    // Fixed slots: the limit means something.
    {.entry = UNCHOKE_SLOTS_LIMIT,
     .log = "unchoke slots limit is ",
     .pack = {Lt(sp::unchoke_slots_limit), Lt(sp::choking_algorithm, Conversion::Zero)}},
    {.entry = UPLOAD_LIMIT,
     .log = "upload limit is ",
     .ownInt = &Builder::uploadLimit,
     .ownConversion = Conversion::Kilo},
    {.entry = DOWNLOAD_LIMIT,
     .log = "download limit is ",
     .ownInt = &Builder::downloadLimit,
     .ownConversion = Conversion::Kilo},
    {.entry = WEB_SEED_RETRY_TIME, .log = "retry time for failed web seeds is ", .pack = {Lt(sp::urlseed_wait_retry)}},
    {.entry = POLL_INTERVAL, .log = "poll interval is ", .ownInt = &Builder::pollInterval},
    {.entry = LISTEN_QUEUE_SIZE, .log = "listen queue size is ", .pack = {Lt(sp::listen_queue_size)}},
    {.entry = MAX_PEER_LIST_SIZE,
     .log = "max peer list size is ",
     .pack = {Lt(sp::max_peerlist_size), Lt(sp::max_paused_peerlist_size, Conversion::Half)}},
    {.entry = MAX_CONNECTIONS, .log = "max number of connections is ", .pack = {Lt(sp::connections_limit)}},
    {.entry = MAX_CONNECTIONS_PER_TORRENT,
     .log = "max number of connections per torrent is ",
     .ownInt = &Builder::maxConnectionsPerTorrent},
    {.entry = CACHE_SIZE,
     .log = "cache size is ",
     .pack = {Removed("cache_size"), Removed("cache_buffer_chunk_size", Conversion::Zero)},
     .ownInt = &Builder::cacheSize},
    {.entry = ALLOWED_PIECE_SET_SIZE, .log = "allowed piece set size is ", .pack = {Lt(sp::allowed_fast_set_size)}},
    {.entry = READ_CACHE_BLOCKS,
     .log = "number of blocks per read cache is ",
     .pack = {Removed("read_cache_line_size")}},
    {.entry = ACTIVE_DOWNLOADS,
     .log = "number of active downloads is ",
     .pack = {Lt(sp::active_downloads), Lt(sp::active_limit, Conversion::Twice)}},
    {.entry = ACTIVE_SEEDS,
     .log = "number of active seeds is ",
     .pack = {Lt(sp::active_seeds), Lt(sp::active_limit, Conversion::Twice)}},
    {.entry = ACTIVE_LOADED_LIMIT, .log = "active loded limit is ", .ownInt = &Builder::activeLoadedLimit},

    {.entry = ENABLE_DHT, .log = "DHT is ", .pack = {Lt(sp::enable_dht)}},
    {.entry = FORCE_ENCRYPTION},
    {.entry = SHARE_MODE, .log = "share mode is ", .ownBool = &Builder::shareMode},
    {.entry = ANNOUNCE_TO_ALL_TIERS, .log = "announce to all tiers is ", .pack = {Lt(sp::announce_to_all_tiers)}},
    {.entry = SEED_MODE, .log = "seed mode is ", .ownBool = &Builder::seedMode},
    {.entry = MULTIPLE_CONNECTIONS_PER_IP,
     .log = "enable multiple connections per ip is ",
     .pack = {Lt(sp::allow_multiple_connections_per_ip)}},
    {.entry = DISK_READ_AHEAD, .log = "disk read ahead is ", .pack = {Removed("use_disk_read_ahead")}},
    {.entry = HASH_CHECKS, .log = "hash checks is ", .pack = {Lt(sp::disable_hash_checks, Conversion::Invert)}},
    {.entry = ENABLE_TCP, .log = "TCP is ", .pack = {Lt(sp::enable_outgoing_tcp), Lt(sp::enable_incoming_tcp)}},
    {.entry = ENABLE_UTP, .log = "uTP is ", .pack = {Lt(sp::enable_incoming_utp), Lt(sp::enable_outgoing_utp)}},
    {.entry = ENABLE_UPNP, .log = "UPNP is ", .pack = {Lt(sp::enable_upnp)}},
    {.entry = ENABLE_NATPMP, .log = "NATPMP is ", .pack = {Lt(sp::enable_natpmp)}},
    {.entry = ENABLE_LSD, .log = "LSD is ", .pack = {Lt(sp::enable_lsd)}},
    {.entry = ENABLE_STORAGE, .ownBool = &Builder::storageEnabled},

    {.entry = ALLOCATION_MODE, .ownInt = &Builder::storageMode},
    {.entry = SAVE_PATH, .log = "save path is ", .ownText = &Builder::savePath},
    {.entry = BIND_INTERFACE, .log = "bind interface is ", .ownText = &Builder::bindInterface},
    {.entry = MONITOR_DIR, .log = "monitor dir is ", .ownText = &Builder::monitorDir},
    {.entry = SOCKS5_PROXY},
    {.entry = SOCKS5_PROXY_CREDS},
    {.entry = OUTGOING_INTERFACE, .log = "outgoing interface is ", .pack = {Lt(sp::outgoing_interfaces)}},
    {.entry = SESSION_STATE_FILE, .log = "session state is saving to ", .ownText = &Builder::sessionStateFile},
    {.entry = RESUME_DATA_DIR, .log = "resume data is saving to ", .ownText = &Builder::resumeDataDir},
    {.entry = CERTS_PATH, .log = "certs path is ", .ownText = &Builder::certsPath},
};

// The result points into the static table: it stays valid for the whole run and must not be freed.
// Null when no record has this entry.
const BTEngineSessionBuilderImpl::EntryRecord* BTEngineSessionBuilderImpl::FindEntry(SettingsPack entry) {
    for (const EntryRecord& record : kEntries) {
        if (record.entry == entry) {
            return &record;
        }
    }
    return nullptr;
}

// Tests the setter's range before the table, so an entry of another kind is refused although its
// record exists: SetInt(ENABLE_DHT, 1) logs the error and changes nothing. The getters call
// FindEntry directly and therefore log nothing.
const BTEngineSessionBuilderImpl::EntryRecord* BTEngineSessionBuilderImpl::EntryFor(SettingsPack entry,
                                                                                    bool (*takes)(SettingsPack)) {
    const EntryRecord* record = takes(entry) ? FindEntry(entry) : nullptr;
    if (record == nullptr) {
        LogUnknownEntry(entry);
    }
    return record;
}

// Serves integers and booleans alike; SetBool passes 1 or 0.
void BTEngineSessionBuilderImpl::Apply(const EntryRecord& record, int value) {
    if (record.ownInt != nullptr) {
        this->*record.ownInt = Convert(record.ownConversion, value);
    }
    if (record.ownBool != nullptr) {
        this->*record.ownBool = value != 0;
    }
    for (const PackWrite& write : record.pack) {
        // Each record has two slots, and unused ones hold a default PackWrite. Without this test
        // Write would hand index -1 to set_int.
        if (write.setting >= 0 || !write.removed.empty()) {
            Write(*pack, write, value);
        }
    }
}

// Text is stored as given, with no conversion, and slots without a settings index are passed over.
void BTEngineSessionBuilderImpl::Apply(const EntryRecord& record, const std::string& value) {
    if (record.ownText != nullptr) {
        this->*record.ownText = value;
    }
    for (const PackWrite& write : record.pack) {
        if (write.setting >= 0) {
            pack->set_str(write.setting, value);
        }
    }
}

void BTEngineSessionBuilderImpl::SetInt(SettingsPack entry, int value) {
    const EntryRecord* record = EntryFor(entry, IsIntEntry);
    if (record == nullptr) {
        return;
    }
    Apply(*record, value);
    // Logs the value as the caller gave it, not as stored: a DL_RATE_LIMIT of 20480 is logged as
    // 20480 while the pack holds 20480000.
    KLOG(debug, kChannel) << record->log << value;
}

void BTEngineSessionBuilderImpl::SetBool(SettingsPack entry, bool value) {
    switch (entry) {
        // Handled before the table because it writes four settings and a record has room for two.
        case FORCE_ENCRYPTION:
            // Whatever the value: peers of this system always speak RC4.
            pack->set_int(sp::out_enc_policy, sp::pe_forced);
            pack->set_int(sp::in_enc_policy, sp::pe_forced);
            // pe_forced turns away connections without encryption in both directions; this level
            // also rules out falling back to a plain stream after the encrypted handshake.
            pack->set_int(sp::allowed_enc_level, sp::pe_rc4);
            pack->set_bool(sp::prefer_rc4, true);
            KLOG(debug, kChannel) << "force encryption is enabled";
            return;
        // Neither branch writes storageEnabled, so GetBool keeps answering its initial value.
        case ENABLE_STORAGE:
            if (value) {
                KLOG(debug, kChannel) << "storage is " << OnOff(value);
            } else {
                // Storage is per session in libtorrent 2.0 and this system
                // always keeps the torrents' data on disk.
                KLOG(debug, kChannel) << "storage is always enabled; disabling it is ignored";
            }
            return;
        default: break;
    }
    const EntryRecord* record = EntryFor(entry, IsBoolEntry);
    if (record == nullptr) {
        return;
    }
    Apply(*record, value ? 1 : 0);
    KLOG(debug, kChannel) << record->log << OnOff(value);
}

void BTEngineSessionBuilderImpl::SetString(SettingsPack entry, std::string const& value) {
    switch (entry) {
        case ALLOCATION_MODE: SetAllocationMode(value); return;
        case SOCKS5_PROXY: SetSocks5Proxy(value); return;
        // Has to return before the common path below, which logs the value it is given and would
        // put the credentials in the log.
        case SOCKS5_PROXY_CREDS: SetSocks5ProxyCredentials(value); return;
        default: break;
    }
    const EntryRecord* record = EntryFor(entry, IsTextEntry);
    if (record == nullptr) {
        return;
    }
    Apply(*record, value);
    KLOG(debug, kChannel) << record->log << value;
}

// Only the two exact lower-case words are accepted; anything else leaves the former mode in place.
// The mode goes to storageMode and not to the pack, because libtorrent takes the storage mode per
// torrent.
void BTEngineSessionBuilderImpl::SetAllocationMode(const std::string& value) {
    if (value == "sparse") {
        storageMode = lt::storage_mode_sparse;
    } else if (value == "allocate") {
        storageMode = lt::storage_mode_allocate;
    } else {
        KLOG(error, kChannel) << "invalid allocation mode (" << value << ")";
        return;
    }
    KLOG(debug, kChannel) << "allocation mode is " << value;
}

// Expects "host:port", split at the first colon: "proxy:1080" gives host "proxy" and port 1080.
// std::stoi throws on text that is no number or is out of range, and the catch turns that into a
// log record.
void BTEngineSessionBuilderImpl::SetSocks5Proxy(const std::string& value) {
    const auto colon = value.find(':');
    if (colon == std::string::npos) {
        KLOG(error, kChannel) << "invalid SOCKS5_PROXY arg (" << value << ")";
        return;
    }
    try {
        // The port is read first, so a bad port changes nothing.
        const int port = std::stoi(value.substr(colon + 1));
        const std::string host = value.substr(0, colon);
        pack->set_str(sp::proxy_hostname, host);
        pack->set_int(sp::proxy_port, port);
        KLOG(debug, kChannel) << "SOCKS5 host is " << host << ", port is " << port;
        // Credentials given earlier have already chosen SOCKS5 with password.
        if (!pack->has_val(sp::proxy_type) || pack->get_int(sp::proxy_type) == sp::none) {
            pack->set_int(sp::proxy_type, sp::socks5);
        }
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "invalid SOCKS5_PROXY arg (" << value << ") exception: " << e.what();
    }
}

// Neither the user name nor the password ever reaches the log.
void BTEngineSessionBuilderImpl::SetSocks5ProxyCredentials(const std::string& value) {
    const auto colon = value.find(':');
    if (colon == std::string::npos) {
        KLOG(error, kChannel) << "invalid SOCKS5_PROXY_CREDS arg";
        return;
    }
    try {
        pack->set_str(sp::proxy_username, value.substr(0, colon));
        // Everything after the first colon is the password, which may thus contain colons itself:
        // "user:a:b" gives the password "a:b".
        pack->set_str(sp::proxy_password, value.substr(colon + 1));
        // Written whatever the type was before. Together with the check in SetSocks5Proxy, which
        // keeps a type already chosen, this lets the two entries be set in either order.
        pack->set_int(sp::proxy_type, sp::socks5_pw);
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "invalid SOCKS5_PROXY_CREDS, exception: " << e.what();
    }
}

// Answers values as stored, so the two limits come back in bytes per second. ALLOCATION_MODE is
// set as text but read here, since its own value is a number.
int BTEngineSessionBuilderImpl::GetInt(SettingsPack entry) {
    const EntryRecord* record = FindEntry(entry);
    return record != nullptr && record->ownInt != nullptr ? this->*record->ownInt : -1;
}

// False may mean either a stored false or an entry without an own boolean; the caller cannot tell
// them apart.
bool BTEngineSessionBuilderImpl::GetBool(SettingsPack entry) {
    const EntryRecord* record = FindEntry(entry);
    return record != nullptr && record->ownBool != nullptr && this->*record->ownBool;
}

std::string BTEngineSessionBuilderImpl::GetString(SettingsPack entry) {
    const EntryRecord* record = FindEntry(entry);
    return record != nullptr && record->ownText != nullptr ? this->*record->ownText : std::string();
}

// Changes only the settings present in the pack. A new LISTEN_PORT or BIND_INTERFACE does not
// reach the session this way, because the setters change only the builder's own members and
// GetSession alone joins them into listen_interfaces. The session must not be null.
void BTEngineSessionBuilderImpl::ApplySettings(libtorrent::session* session) { session->apply_settings(*pack); }

// A default session_params holds no saved DHT nodes, so this is the same path with an empty DHT
// state.
std::unique_ptr<libtorrent::session> BTEngineSessionBuilderImpl::GetSession() {
    return GetSession(lt::session_params());
}

std::unique_ptr<libtorrent::session> BTEngineSessionBuilderImpl::GetSession(
    const libtorrent::session_params& dhtState) {
    try {
        namespace fs = boost::filesystem;
        const fs::path folder(resumeDataDir);
        if (!fs::exists(folder)) {
            fs::create_directory(folder);  // one level: a missing parent is an error
        } else if (!fs::is_directory(folder)) {
            // Thrown to reach the catch just below, so that a plain file in the folder's place is
            // logged like a failed creation and does not stop the session.
            throw std::runtime_error(resumeDataDir + " exists and not a directory!");
        }
    } catch (const std::exception& e) {
        // The session works without the folder; only its resume files are lost.
        KLOG(error, kChannel) << e.what();
    }

    // Goes through the setter so that the replacement is stored and logged: GetInt then answers
    // the port the session was given, and a second call finds nothing left to fill in. Both parts
    // must be complete before they are joined below.
    if (listenPort == 0) {
        SetInt(LISTEN_PORT, kDefaultListenPort);
    }
    if (bindInterface.empty()) {
        SetString(BIND_INTERFACE, "0.0.0.0");
    }
    // An IPv6 address goes in brackets: "[::]:6888" listens on IPv6.
    pack->set_str(sp::listen_interfaces, Korvane::Bax::Utils::Network::JoinHostPort(bindInterface, listenPort));
    pack->set_str(sp::user_agent, kUserAgent);
    // The mask has its top bit set and set_int takes a signed integer, so the cast gives a
    // negative number with the same bits, which is what libtorrent tests.
    pack->set_int(sp::alert_mask, static_cast<int>(kAlertMask));

    // session_params made from a settings pack carries libtorrent's default
    // extensions (ut_metadata, ut_pex, smart_ban), each once.
    lt::session_params params(*pack);
    // Only this member is copied. Settings that came with the saved state are left behind, so they
    // cannot replace the ones built from the current configuration.
    params.dht_state = dhtState.dht_state;
    return std::make_unique<lt::session>(std::move(params));
}

}  // namespace Korvane::Updater
