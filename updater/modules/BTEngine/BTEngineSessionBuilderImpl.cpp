/*
 * Collects the settings of a BitTorrent session and makes the session from them. The constructor
 * writes base values, then the profile of the configured mode, then the values that must win over
 * it; later setter calls change single entries. Settings that libtorrent knows session-wide go
 * into `pack`, while the others stay in plain fields that the getters hand back to whoever adds
 * torrents or writes files. GetSession completes `pack` with the listen address, user agent and
 * alert mask and builds a session from it. No lock is taken here, so callers must not use one
 * builder from several threads at once.
 */
#include "modules/BTEngine/BTEngineSessionBuilderImpl.h"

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

namespace Korvane::Updater {
namespace {

namespace lt = libtorrent;
using sp = lt::settings_pack;

constexpr char kChannel[] = "BTEngine";
constexpr char kUserAgent[] = "KU/1.2.2.0";
constexpr std::uint32_t kAlertMask = 0xFFED1B7F;  // all but progress, dht and the log categories
// GetSession falls back to this port when the listen port is still 0.
constexpr int kDefaultListenPort = 6888;

// Session settings that libtorrent 2.0 no longer has (its disk cache and
// network thread settings went away with the 1.2 disk subsystem). Writes to
// them are accepted and logged as ignored: they have no effect.
constexpr std::array<std::string_view, 15> kRemovedSettings = {
    "active_loaded_limit", "cache_buffer_chunk_size", "cache_expiry",        "cache_size",
    "coalesce_reads",      "coalesce_writes",         "local_download_rate_limit",
    "local_upload_rate_limit",                        "low_prio_disk",       "network_threads",
    "read_cache_line_size", "use_disk_cache_pool",    "use_disk_read_ahead", "use_read_cache",
    "write_cache_line_size",
};

// Names must match exactly. A linear scan is enough for a list this short, which is read only
// while settings are written.
bool IsRemovedSetting(std::string_view name) {
    for (auto removed : kRemovedSettings) {
        if (removed == name) {
            return true;
        }
    }
    return false;
}

void LogIgnored(std::string_view name, int value) {
    KLOG(debug, kChannel) << "setting " << name << " (" << value
                          << ") is ignored: libtorrent 2.0 no longer has it";
}

// Writes an integer or boolean session setting given by its libtorrent name.
void WritePack(sp& pack, std::string_view name, int value) {
    // Tested before the lookup, so that a removed name ends as a debug line and never reaches the
    // error branch for unknown names below.
    if (IsRemovedSetting(name)) {
        LogIgnored(name, value);
        return;
    }
    // setting_by_name returns a negative number for a name it does not know. A misspelt name in a
    // profile therefore shows up only at run time, as an error line, and the remaining entries are
    // still written.
    const int index = lt::setting_by_name(lt::string_view(name.data(), name.size()));
    if (index < 0) {
        KLOG(error, kChannel) << "unknown libtorrent setting " << name;
        return;
    }
    // libtorrent encodes the type of a setting in the high bits of its index, and the matching
    // setter must be used. A boolean given as a number is on for anything but 0, so an entry
    // written as `true` arrives here as 1 and is stored as true. String settings end in the
    // default branch and are not written.
    switch (index & sp::type_mask) {
        case sp::int_type_base:
            pack.set_int(index, value);
            break;
        case sp::bool_type_base:
            pack.set_bool(index, value != 0);
            break;
        default:
            KLOG(error, kChannel) << "libtorrent setting " << name << " is not a number";
            break;
    }
}

// One line of a profile: a libtorrent setting name and its value. Booleans are stored as 1 or 0,
// and WritePack turns them back according to the type of the setting.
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

// Takes the array by reference so that its length is deduced and a profile can grow without a
// count to maintain. Entries are written in order over what `pack` already holds; settings the
// profile does not name keep their earlier value.
template <std::size_t N>
void WriteProfile(sp& pack, const ProfileEntry (&profile)[N]) {
    for (const auto& entry : profile) {
        WritePack(pack, entry.name, entry.value);
    }
}

const char* OnOff(bool value) { return value ? "enabled" : "disabled"; }

// Rates and limits are given in kilobytes (of 1000 bytes) per second; the
// product wraps like 32-bit signed arithmetic would for values callers must
// not pass (above 2147483).
std::int32_t KiloToBytes(int value) { return static_cast<std::int32_t>(static_cast<std::int64_t>(value) * 1000); }
// Wraps in the same way as KiloToBytes: 1500 gives 3000, but 1073741824 gives -2147483648.
std::int32_t Twice(int value) { return static_cast<std::int32_t>(static_cast<std::int64_t>(value) * 2); }

// Called by the setters for an entry that is not of their type, for example a string entry given
// to SetInt. Nothing is changed then, and the caller learns of it only through the log.
void LogUnknownEntry(SettingsPack entry) {
    KLOG(error, kChannel) << "unexciting SettingsEntry (" << static_cast<int>(entry) << ")";
}

}  // namespace

// The Configurator is used only during construction and no pointer to it is kept, so later changes
// of the configuration need a new builder. The order of the steps matters, because every later
// write to the same setting replaces the earlier one.
BTEngineSessionBuilderImpl::BTEngineSessionBuilderImpl(Configurator* configurator)
    : pack(std::make_unique<sp>()) {
    if (configurator == nullptr) {
        throw std::runtime_error("Empty Configurator passed!");
    }
    WritePack(*pack, "cache_size", 1024);
    WritePack(*pack, "active_loaded_limit", activeLoadedLimit);
    // Both profiles write the same value again, so this one counts only when SetMode meets a mode
    // without a profile.
    pack->set_int(sp::choking_algorithm, 2);  // rate-based choker

    // Must come before the single settings below: the profile would otherwise overwrite the peer
    // timeout of 10 with its own 20.
    SetMode(configurator->GetEffectiveUpdaterMode(), configurator);

    SetString(OUTGOING_INTERFACE, "");
    // A port of 0 or an empty host is accepted here; GetSession puts its defaults in their place.
    const HostAddress listen = configurator->GetDhtListen();
    SetInt(LISTEN_PORT, listen.port);
    SetString(BIND_INTERFACE, listen.host);
    SetBool(FORCE_ENCRYPTION, true);
    // Replaces the profiles' 20: every session drops silent peers after 10 s.
    SetInt(PEER_TIMEOUT, 10);
    pack->set_int(sp::mixed_mode_algorithm, 0);  // prefer TCP
    WritePack(*pack, "use_read_cache", true);

    // An empty path leaves the save path as it was instead of clearing it.
    const std::string cachePath = configurator->GetCacheSettings().path;
    if (!cachePath.empty()) {
        SetString(SAVE_PATH, cachePath);
    }
    // The resume folder and the DHT state file are set together, so the state file lies inside the
    // folder that GetSession creates when it is missing. Without a working path both keep their
    // initial values.
    const std::string workingPath = configurator->GetWorkingSettings().path;
    if (!workingPath.empty()) {
        SetString(RESUME_DATA_DIR, workingPath);
        // The DHT state is kept beside the resume files, in the working
        // folder, not in whatever folder the process happens to run in.
        SetString(SESSION_STATE_FILE, (boost::filesystem::path(workingPath) / kSessionStateFileName).string());
    }
}

// Defaulted in this source, where settings_pack is a complete type, as the deletion of `pack`
// requires.
BTEngineSessionBuilderImpl::~BTEngineSessionBuilderImpl() = default;

// Loads the profile of the mode and then chooses the DHT bootstrap nodes, which happens for an
// unsupported mode too. A second call does not reset `pack`: active_seeds from the UpdaterAgent
// profile, for instance, stays at 2000 after a change to Updater, whose profile does not name it.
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
        default:
            KLOG(error, kChannel) << "mode " << static_cast<int>(mode) << " is not supported! Fix the code!";
            break;
    }

    // A configured bootstrap list is taken as it is and wins over the agents; the list is built
    // from the agents only when none is configured.
    std::string nodes = configurator->GetDhtBootstrap();
    if (nodes.empty()) {
        // The agents' DHT nodes are expected on this updater's own DHT port;
        // the ports in the agents list are those of their peer API.
        const std::string ownPort = std::to_string(configurator->GetDhtListen().port);
        // Gives a comma-separated list of host:port. Agents "a" and "b" with own port 6888 yield
        // "a:6888,b:6888," before the last comma is cut. Agents without a host are left out, since
        // an entry without one names no node.
        for (const HostAddress& agent : configurator->GetUpdaterAgents()) {
            if (!agent.host.empty()) {
                nodes += agent.host + ":" + ownPort + ",";
            }
        }
        // With no usable agent the text is still empty, and pop_back on an empty string is
        // undefined.
        if (!nodes.empty()) {
            nodes.pop_back();
        }
    }
    // Also when empty: then the session bootstraps from no public node.
    pack->set_str(sp::dht_bootstrap_nodes, nodes);
    KLOG(info, kChannel) << "dht bootstrap nodes set to " << nodes;
}

// The rate limits of this profile are already in bytes per second and bypass KiloToBytes, unlike
// DL_RATE_LIMIT and UL_RATE_LIMIT in SetInt. Entries named in kRemovedSettings are only logged.
void BTEngineSessionBuilderImpl::LoadUpdaterMode() { WriteProfile(*pack, kUpdaterProfile); }

// This profile names neither upload_rate_limit nor download_rate_limit, so both stay at the
// libtorrent default until SetInt writes them.
void BTEngineSessionBuilderImpl::LoadUpdaterAgentMode() { WriteProfile(*pack, kUpdaterAgentProfile); }

// Stores one integer setting, either in `pack` or in a field. Changes in `pack` reach an existing
// session only through ApplySettings, and changes in a field only when someone reads it again.
// Values are not checked for range here.
void BTEngineSessionBuilderImpl::SetInt(SettingsPack entry, int value) {
    switch (entry) {
        case LISTEN_PORT:
            // Only remembered: GetSession joins it with the bind interface, so a new port takes
            // effect with the next session.
            listenPort = value;
            KLOG(debug, kChannel) << "listen port is " << value;
            break;
        case PEER_TIMEOUT:
            pack->set_int(sp::peer_timeout, value);
            KLOG(debug, kChannel) << "peer timeout is " << value;
            break;
        case IO_THREADS:
            pack->set_int(sp::aio_threads, value);
            KLOG(debug, kChannel) << "count of I/O threads is " << value;
            break;
        case DL_RATE_LIMIT:
            // Applies to the whole session, whereas DOWNLOAD_LIMIT below is kept in a field for
            // the caller. The setting is in bytes and the log line in kilobytes: 500 is stored as
            // 500000 and logged as 500.
            pack->set_int(sp::download_rate_limit, KiloToBytes(value));
            KLOG(debug, kChannel) << "DL rate limit is " << value;
            break;
        case UL_RATE_LIMIT:
            pack->set_int(sp::upload_rate_limit, KiloToBytes(value));
            KLOG(debug, kChannel) << "UL rate limit is " << value;
            break;
        case UNCHOKE_SLOTS_LIMIT:
            // The rate-based choker set by the constructor and the profiles works out the number
            // of slots itself, so the limit needs the fixed-slot choker. Calling SetMode with a
            // supported mode afterwards would bring the rate-based one back.
            pack->set_int(sp::unchoke_slots_limit, value);
            pack->set_int(sp::choking_algorithm, 0);  // fixed slots: the limit means something
            KLOG(debug, kChannel) << "unchoke slots limit is " << value;
            break;
        case UPLOAD_LIMIT:
            // Stored in bytes, so GetInt does not return the number passed in: after
            // SetInt(UPLOAD_LIMIT, 100) it gives 100000.
            uploadLimit = KiloToBytes(value);
            KLOG(debug, kChannel) << "upload limit is " << value;
            break;
        case DOWNLOAD_LIMIT:
            downloadLimit = KiloToBytes(value);
            KLOG(debug, kChannel) << "download limit is " << value;
            break;
        case WEB_SEED_RETRY_TIME:
            pack->set_int(sp::urlseed_wait_retry, value);
            KLOG(debug, kChannel) << "retry time for failed web seeds is " << value;
            break;
        case POLL_INTERVAL:
            pollInterval = value;
            KLOG(debug, kChannel) << "poll interval is " << value;
            break;
        case LISTEN_QUEUE_SIZE:
            pack->set_int(sp::listen_queue_size, value);
            KLOG(debug, kChannel) << "listen queue size is " << value;
            break;
        case MAX_PEER_LIST_SIZE:
            pack->set_int(sp::max_peerlist_size, value);
            // Paused torrents remember half as many peers, rounded down: 4001 gives 2000.
            pack->set_int(sp::max_paused_peerlist_size, value / 2);
            KLOG(debug, kChannel) << "max peer list size is " << value;
            break;
        case MAX_CONNECTIONS:
            pack->set_int(sp::connections_limit, value);
            KLOG(debug, kChannel) << "max number of connections is " << value;
            break;
        case MAX_CONNECTIONS_PER_TORRENT:
            maxConnectionsPerTorrent = value;
            KLOG(debug, kChannel) << "max number of connections per torrent is " << value;
            break;
        case CACHE_SIZE:
            // GetInt keeps returning this value, although the two WritePack calls below only log
            // that libtorrent ignores theirs.
            cacheSize = value;
            WritePack(*pack, "cache_size", value);
            WritePack(*pack, "cache_buffer_chunk_size", 0);
            KLOG(debug, kChannel) << "cache size is " << value;
            break;
        case ALLOWED_PIECE_SET_SIZE:
            pack->set_int(sp::allowed_fast_set_size, value);
            KLOG(debug, kChannel) << "allowed piece set size is " << value;
            break;
        case READ_CACHE_BLOCKS:
            WritePack(*pack, "read_cache_line_size", value);
            KLOG(debug, kChannel) << "number of blocks per read cache is " << value;
            break;
        case ACTIVE_DOWNLOADS:
            pack->set_int(sp::active_downloads, value);
            // The total of active torrents follows as twice the value. ACTIVE_SEEDS writes the
            // same total, so the later of the two calls decides it: 10 downloads and then 4 seeds
            // leave active_limit at 8.
            pack->set_int(sp::active_limit, Twice(value));
            KLOG(debug, kChannel) << "number of active downloads is " << value;
            break;
        case ACTIVE_SEEDS:
            pack->set_int(sp::active_seeds, value);
            pack->set_int(sp::active_limit, Twice(value));
            KLOG(debug, kChannel) << "number of active seeds is " << value;
            break;
        case ACTIVE_LOADED_LIMIT:
            activeLoadedLimit = value;
            KLOG(debug, kChannel) << "active loded limit is " << value;
            break;
        default:
            LogUnknownEntry(entry);
            break;
    }
}

// Stores one boolean setting in `pack` or in a field, by the same division as SetInt. Two entries
// do not follow the value given: FORCE_ENCRYPTION and ENABLE_STORAGE.
void BTEngineSessionBuilderImpl::SetBool(SettingsPack entry, bool value) {
    switch (entry) {
        case ENABLE_DHT:
            pack->set_bool(sp::enable_dht, value);
            KLOG(debug, kChannel) << "DHT is " << OnOff(value);
            break;
        case FORCE_ENCRYPTION:
            // Whatever the value: peers of this system always speak RC4.
            pack->set_int(sp::out_enc_policy, sp::pe_forced);
            // Forcing both directions refuses peers that offer only unencrypted connections,
            // whoever dials. With RC4 as the only allowed level the data after the handshake is
            // encrypted too.
            pack->set_int(sp::in_enc_policy, sp::pe_forced);
            pack->set_int(sp::allowed_enc_level, sp::pe_rc4);
            pack->set_bool(sp::prefer_rc4, true);
            KLOG(debug, kChannel) << "force encryption is enabled";
            break;
        case SHARE_MODE:
            shareMode = value;
            KLOG(debug, kChannel) << "share mode is " << OnOff(value);
            break;
        case ANNOUNCE_TO_ALL_TIERS:
            pack->set_bool(sp::announce_to_all_tiers, value);
            KLOG(debug, kChannel) << "announce to all tiers is " << OnOff(value);
            break;
        case SEED_MODE:
            seedMode = value;
            KLOG(debug, kChannel) << "seed mode is " << OnOff(value);
            break;
        case MULTIPLE_CONNECTIONS_PER_IP:
            pack->set_bool(sp::allow_multiple_connections_per_ip, value);
            KLOG(debug, kChannel) << "enable multiple connections per ip is " << OnOff(value);
            break;
        case DISK_READ_AHEAD:
            WritePack(*pack, "use_disk_read_ahead", value);
            KLOG(debug, kChannel) << "disk read ahead is " << OnOff(value);
            break;
        case HASH_CHECKS:
            // Negated because the libtorrent setting disables the checks: true here means that
            // piece hashes are verified.
            pack->set_bool(sp::disable_hash_checks, !value);
            KLOG(debug, kChannel) << "hash checks is " << OnOff(value);
            break;
        case ENABLE_TCP:
            // Outgoing and incoming connections are separate settings in libtorrent; both are
            // switched so that the transport is on or off as a whole.
            pack->set_bool(sp::enable_outgoing_tcp, value);
            pack->set_bool(sp::enable_incoming_tcp, value);
            KLOG(debug, kChannel) << "TCP is " << OnOff(value);
            break;
        case ENABLE_UTP:
            pack->set_bool(sp::enable_incoming_utp, value);
            pack->set_bool(sp::enable_outgoing_utp, value);
            KLOG(debug, kChannel) << "uTP is " << OnOff(value);
            break;
        case ENABLE_UPNP:
            pack->set_bool(sp::enable_upnp, value);
            KLOG(debug, kChannel) << "UPNP is " << OnOff(value);
            break;
        case ENABLE_NATPMP:
            pack->set_bool(sp::enable_natpmp, value);
            KLOG(debug, kChannel) << "NATPMP is " << OnOff(value);
            break;
        case ENABLE_LSD:
            pack->set_bool(sp::enable_lsd, value);
            KLOG(debug, kChannel) << "LSD is " << OnOff(value);
            break;
        case ENABLE_STORAGE:
            if (value) {
                KLOG(debug, kChannel) << "storage is " << OnOff(value);
            } else {
                // Storage is per session in libtorrent 2.0 and this system
                // always keeps the torrents' data on disk.
                KLOG(debug, kChannel) << "storage is always enabled; disabling it is ignored";
            }
            break;
        default:
            LogUnknownEntry(entry);
            break;
    }
}

// Stores one text setting. Entries that need parsing go to helpers of their own, which log a
// malformed value and do not throw on it; paths are stored unchecked.
void BTEngineSessionBuilderImpl::SetString(SettingsPack entry, std::string const& value) {
    switch (entry) {
        case ALLOCATION_MODE:
            SetAllocationMode(value);
            break;
        case SAVE_PATH:
            savePath = value;
            KLOG(debug, kChannel) << "save path is " << value;
            break;
        case BIND_INTERFACE:
            bindInterface = value;
            KLOG(debug, kChannel) << "bind interface is " << value;
            break;
        case MONITOR_DIR:
            monitorDir = value;
            KLOG(debug, kChannel) << "monitor dir is " << value;
            break;
        case SOCKS5_PROXY:
            SetSocks5Proxy(value);
            break;
        case SOCKS5_PROXY_CREDS:
            SetSocks5ProxyCredentials(value);
            break;
        case OUTGOING_INTERFACE:
            pack->set_str(sp::outgoing_interfaces, value);
            KLOG(debug, kChannel) << "outgoing interface is " << value;
            break;
        case SESSION_STATE_FILE:
            // Only the path is kept. Reading and writing the file is left to the code that asks
            // for it with GetString.
            sessionStateFile = value;
            KLOG(debug, kChannel) << "session state is saving to " << value;
            break;
        case RESUME_DATA_DIR:
            resumeDataDir = value;
            KLOG(debug, kChannel) << "resume data is saving to " << value;
            break;
        case CERTS_PATH:
            certsPath = value;
            KLOG(debug, kChannel) << "certs path is " << value;
            break;
        default:
            LogUnknownEntry(entry);
            break;
    }
}

// Accepts exactly "sparse" or "allocate", in lower case. Any other text is logged and returns
// early, so the previous mode stays in force.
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

// Expects host:port, split at the first colon: "gw:1080" gives host "gw" and port 1080. It may be
// called before or after SetSocks5ProxyCredentials; with both given, either order ends with the
// password variant of SOCKS5.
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
        // std::stoi throws when no number can be read or it does not fit an int, so "gw:" ends
        // here with the proxy settings unchanged.
        KLOG(error, kChannel) << "invalid SOCKS5_PROXY arg (" << value << ") exception: " << e.what();
    }
}

// Neither the user name nor the password ever reaches the log.
void BTEngineSessionBuilderImpl::SetSocks5ProxyCredentials(const std::string& value) {
    // The first colon ends the user name, so a password may contain colons: "u:a:b" gives user "u"
    // and password "a:b". A user name cannot contain one.
    const auto colon = value.find(':');
    if (colon == std::string::npos) {
        KLOG(error, kChannel) << "invalid SOCKS5_PROXY_CREDS arg";
        return;
    }
    try {
        pack->set_str(sp::proxy_username, value.substr(0, colon));
        pack->set_str(sp::proxy_password, value.substr(colon + 1));
        // Written unconditionally, so it replaces plain SOCKS5 chosen by an earlier SetSocks5Proxy
        // call.
        pack->set_int(sp::proxy_type, sp::socks5_pw);
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "invalid SOCKS5_PROXY_CREDS, exception: " << e.what();
    }
}

// Answers only for the entries kept in fields. Those that live in `pack`, such as PEER_TIMEOUT,
// give -1 just like an entry of another type, and nothing is logged.
int BTEngineSessionBuilderImpl::GetInt(SettingsPack entry) {
    switch (entry) {
        case LISTEN_PORT: return listenPort;
        case UPLOAD_LIMIT: return uploadLimit;
        case DOWNLOAD_LIMIT: return downloadLimit;
        case POLL_INTERVAL: return pollInterval;
        case MAX_CONNECTIONS_PER_TORRENT: return maxConnectionsPerTorrent;
        case CACHE_SIZE: return cacheSize;
        case ACTIVE_LOADED_LIMIT: return activeLoadedLimit;
        // The storage mode is set as text but read back as the number of the libtorrent
        // enumeration, so the caller has to cast it.
        case ALLOCATION_MODE: return storageMode;
        default: return -1;
    }
}

// False can mean that the entry is off or that it is not kept here; ENABLE_DHT, for example, gives
// false whatever `pack` holds.
bool BTEngineSessionBuilderImpl::GetBool(SettingsPack entry) {
    switch (entry) {
        case SHARE_MODE: return shareMode;
        case SEED_MODE: return seedMode;
        // SetBool never changes this field, so the answer does not depend on earlier
        // ENABLE_STORAGE calls.
        case ENABLE_STORAGE: return storageEnabled;
        default: return false;
    }
}

// An empty text means either that the entry was never set or that it cannot be read here, as with
// the proxy entries; the proxy password thus cannot be fetched through this getter.
std::string BTEngineSessionBuilderImpl::GetString(SettingsPack entry) {
    switch (entry) {
        case SAVE_PATH: return savePath;
        case BIND_INTERFACE: return bindInterface;
        case MONITOR_DIR: return monitorDir;
        case SESSION_STATE_FILE: return sessionStateFile;
        case RESUME_DATA_DIR: return resumeDataDir;
        case CERTS_PATH: return certsPath;
        default: return {};
    }
}

// Hands the current `pack` to a session that already runs; the pointer must not be null. A port or
// interface changed since the last GetSession is not yet in `pack` and so is not applied.
void BTEngineSessionBuilderImpl::ApplySettings(libtorrent::session* session) { session->apply_settings(*pack); }

// Starts without saved DHT state: the default session_params carries an empty one.
std::unique_ptr<libtorrent::session> BTEngineSessionBuilderImpl::GetSession() {
    return GetSession(lt::session_params());
}

// Prepares the resume folder, completes `pack` and returns a new session owned by the caller. The
// builder keeps its settings and can be used again. Errors about the folder are only logged, while
// an exception from creating the session reaches the caller.
std::unique_ptr<libtorrent::session> BTEngineSessionBuilderImpl::GetSession(const libtorrent::session_params& dhtState) {
    try {
        namespace fs = boost::filesystem;
        const fs::path folder(resumeDataDir);
        if (!fs::exists(folder)) {
            fs::create_directory(folder);  // one level: a missing parent is an error
        } else if (!fs::is_directory(folder)) {
            throw std::runtime_error(resumeDataDir + " exists and not a directory!");
        }
    } catch (const std::exception& e) {
        // The session works without the folder; only its resume files are lost.
        KLOG(error, kChannel) << e.what();
    }

    // Going through SetInt stores the default in the field, so GetInt(LISTEN_PORT) reports 6888
    // afterwards. The empty interface below is replaced in the same way, by the address that
    // stands for all IPv4 interfaces.
    if (listenPort == 0) {
        SetInt(LISTEN_PORT, kDefaultListenPort);
    }
    if (bindInterface.empty()) {
        SetString(BIND_INTERFACE, "0.0.0.0");
    }
    pack->set_str(sp::listen_interfaces, bindInterface + ":" + std::to_string(listenPort));
    pack->set_str(sp::user_agent, kUserAgent);
    // The setting is a signed int and the mask has its top bit set; the cast keeps the bits,
    // although the number becomes negative.
    pack->set_int(sp::alert_mask, static_cast<int>(kAlertMask));

    // session_params made from a settings pack carries libtorrent's default
    // extensions (ut_metadata, ut_pex, smart_ban), each once.
    lt::session_params params(*pack);
    // Only the DHT part of the argument is used. Settings it may carry are left behind, so those
    // in `pack` hold.
    params.dht_state = dhtState.dht_state;
    return std::make_unique<lt::session>(std::move(params));
}

}  // namespace Korvane::Updater
